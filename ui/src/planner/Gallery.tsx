// The gallery: every template by its group; choosing one opens its draft.
import { useEffect, useMemo, useState } from "react";

import { SheetFrame } from "../drafts/SheetFrame";
import { pipelineStore, usePipelines } from "../stores/pipelines";
import { grouped, intoOf, readTemplates } from "./gallery";
import { closeGallery } from "./galleryOpen";

export const GALLERY_TITLE = "From a template";

export default function Gallery() {
  const held = usePipelines((s) => s.templates);
  const groups = useMemo(() => grouped(readTemplates(held)), [held]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (held.length === 0) void pipelineStore().getState().readTemplates().then(setError);
  }, [held.length]);
  const choose = (template: string) => {
    const s = pipelineStore().getState();
    closeGallery();
    void s.openTemplate(template, intoOf(s.workflows, s.currentId));
  };
  return (
    <SheetFrame kind="gallery" label={GALLERY_TITLE} close={closeGallery}>
      <h2>{GALLERY_TITLE}</h2>
      {groups.length === 0 && <p className={error ? "pl-line error" : "pl-muted"}>{error ?? "Loading…"}</p>}
      {groups.map((g) => (
        <section key={g.group} className="gl-group" aria-label={g.group}>
          <h3>{g.group}</h3>
          <div className="gl-templates">
            {g.templates.map((t) => (
              <button key={t.id} type="button" className="gl-template" data-template={t.id} onClick={() => choose(t.id)}>
                <strong>{t.name}</strong>
                {t.description && <span>{t.description}</span>}
              </button>
            ))}
          </div>
        </section>
      ))}
      <div className="dr-buttons">
        <button type="button" onClick={closeGallery}>
          Close
        </button>
      </div>
    </SheetFrame>
  );
}
