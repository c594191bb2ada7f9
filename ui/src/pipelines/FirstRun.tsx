// With no pipeline yet: a few ways to start.
import { useEffect, useMemo } from "react";

import { openGallery } from "../planner/galleryOpen";
import { appViewStore } from "../stores/appView";
import { pipelineStore, usePipelines } from "../stores/pipelines";
import { openBuilder } from "../planner/openBuilder";

interface Template {
  id: string;
  name: string;
  description?: string;
  starter?: boolean;
}

const asTemplates = (list: unknown[]): Template[] =>
  list.filter((t): t is Template => typeof t === "object" && t !== null && typeof (t as Template).id === "string");

export function FirstRun() {
  const held = usePipelines((s) => s.templates);
  // No header here to carry it: an import that failed says so on the panel.
  const error = usePipelines((s) => s.error);
  const templates = useMemo(() => asTemplates(held), [held]);
  useEffect(() => {
    if (held.length === 0) void pipelineStore().getState().readTemplates();
  }, [held]);
  const store = () => pipelineStore().getState();
  return (
    <div className="pl-first-run" data-panel="first-run">
      <h2>Let your computer do things for you</h2>
      <p>
        A pipeline connects a trigger to actions, such as “the CPU is busy for 5 minutes → notify me”. Start with one of
        these; none needs an account.
      </p>
      {error && <p className="pl-line error">{error}</p>}
      <div className="pl-starters">
        {templates
          .filter((t) => t.starter)
          .map((t) => (
            <button key={t.id} type="button" className="pl-starter" onClick={() => void store().openTemplate(t.id)}>
              <strong>{t.name}</strong>
              {t.description && <span>{t.description}</span>}
            </button>
          ))}
      </div>
      <div className="pl-first-buttons">
        <button type="button" onClick={() => openBuilder()}>
          Describe what you want
        </button>
        <button type="button" onClick={openGallery}>
          From a template
        </button>
        <button type="button" onClick={() => void store().create()}>
          Start from a blank pipeline
        </button>
      </div>
      <button type="button" className="pl-link" onClick={() => appViewStore().getState().setView("processes")}>
        Or start from something on your computer →
      </button>
    </div>
  );
}
