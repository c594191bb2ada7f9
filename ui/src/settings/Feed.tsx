// The feed a feed step writes to, and the tags on its entries.
import { lazy, Suspense, useEffect, useRef, useState } from "react";

import { pipelineStore, usePipelines } from "../stores/pipelines";
import { descriptionOf, editConfig, fieldId, fieldTitleOr, Hint, onChoice, refreshFeedLabels, Row, text, Warn, type FieldProps } from "./common";
import { canCreate, toggleTag, TAGS_MOST, type Tag } from "./tags";

const TagEditor = lazy(() => import("./TagEditor"));
const store = () => pipelineStore().getState();
const FEED_NAME_MOST = 60;

interface NamedFeed {
  id: string;
  name: string;
  usedBy?: number;
}

const pipelinesUse = (n: number) => `${n} pipeline${n === 1 ? " uses" : "s use"} it`;

export function FeedField(p: FieldProps) {
  const feeds = usePipelines((s) => s.feedLabels.feeds) as NamedFeed[];
  const loaded = usePipelines((s) => s.feedLabelsLoaded);
  const id = fieldId(p.node.id, p.name);
  const stored = text(p.config[p.name]);
  const chosen = feeds.find((f) => f.id === stored);
  const deleted = stored !== "" && loaded && !chosen;
  const [naming, setNaming] = useState<{ id: string | null; name: string } | null>(null);
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const choose = (value: string) => {
    if (value === "new") return setNaming({ id: null, name: "" });
    editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: value }));
  };
  const save = async () => {
    if (!naming) return;
    const saved = (await store().feedNameSave(naming.id, naming.name.trim())) as { id?: string } | null;
    await refreshFeedLabels();
    if (!saved) return setError(store().accountsError);
    if (naming.id === null && saved.id) editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: saved.id }));
    setNaming(null);
  };
  const remove = async () => {
    if (!chosen) return;
    await store().feedNameDelete(chosen.id);
    await refreshFeedLabels();
    editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: "" }));
    setAsking(false);
  };
  return (
    <Row label={fieldTitleOr(p.k, p.name, "Feed")} htmlFor={id}>
      <select id={id} className="st-input" value={deleted ? stored : stored} {...onChoice(choose)}>
        <option value="">This step’s own window</option>
        {deleted && <option value={stored}>(deleted)</option>}
        {feeds.map((f) => (
          <option key={f.id} value={f.id}>
            {f.name}
          </option>
        ))}
        <option value="new">New feed…</option>
      </select>
      {deleted && <Warn>That feed was deleted. Choose another.</Warn>}
      {naming && (
        <div className="st-inline-form">
          <input
            className="st-input"
            aria-label="Feed name"
            placeholder="Feed name"
            maxLength={FEED_NAME_MOST}
            value={naming.name}
            autoFocus
            onChange={(e) => setNaming({ ...naming, name: e.target.value })}
          />
          <button type="button" disabled={naming.name.trim() === ""} onClick={() => void save()}>
            Save
          </button>
          <button type="button" onClick={() => setNaming(null)}>
            Cancel
          </button>
        </div>
      )}
      {chosen && !naming && (
        <div className="st-actions">
          <button type="button" onClick={() => setNaming({ id: chosen.id, name: chosen.name })}>
            Rename
          </button>
          <button type="button" onClick={() => setAsking(true)}>
            Delete
          </button>
        </div>
      )}
      {asking && chosen && (
        <p className="st-hint pl-warn">
          {`Delete “${chosen.name}”? ${pipelinesUse(chosen.usedBy ?? 0)}; their steps go back to windows of their own.`}{" "}
          <button type="button" className="pl-danger" onClick={() => void remove()}>
            Delete
          </button>{" "}
          <button type="button" onClick={() => setAsking(false)}>
            Cancel
          </button>
        </p>
      )}
      {error && <p className="st-hint error">{error}</p>}
      <Hint>{descriptionOf(p.k, p.name)}</Hint>
    </Row>
  );
}

export const TAG_TEXT_MOST = 30;

export function TagsField(p: FieldProps) {
  const tags = usePipelines((s) => s.feedLabels.tags) as Tag[];
  const stored = (Array.isArray(p.config[p.name]) ? p.config[p.name] : []) as string[];
  const chosen = stored.filter((id) => tags.some((t) => t.id === id));
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [editing, setEditing] = useState<Tag | "new" | null>(null);
  const [full, setFull] = useState(false);
  const pop = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    // A click outside closes it.
    const away = (e: MouseEvent) => {
      if (pop.current && !pop.current.contains(e.target as globalThis.Node)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  const set = (list: string[]) => editConfig(p.node.id, p.name, (c) => ({ ...c, [p.name]: list }));
  const tick = (id: string) => {
    const next = toggleTag(chosen, id);
    setFull(next === chosen && !chosen.includes(id));
    if (next !== chosen) set(next);
  };
  const matching = tags.filter((t) => t.name.toLowerCase().includes(search.trim().toLowerCase()));
  return (
    <Row label={fieldTitleOr(p.k, p.name, "Tags")}>
      <div className="st-tags">
        {chosen.map((id) => {
          const t = tags.find((x) => x.id === id)!;
          return (
            <span key={id} className={`st-chip tag-${t.colour}`}>
              {t.name}
            </span>
          );
        })}
        <div className="st-tag-pop-anchor" ref={pop}>
          <button type="button" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
            + Tag
          </button>
          {open && (
            <div className="st-tag-pop" role="dialog" aria-label="Tags">
              {editing ? (
                <Suspense fallback={<p className="st-hint">Loading…</p>}>
                  <TagEditor
                    tag={editing === "new" ? null : editing}
                    name={editing === "new" ? search.trim() : editing.name}
                    tags={tags}
                    onDone={(made) => {
                      if (made && !chosen.includes(made) && chosen.length < TAGS_MOST) set([...chosen, made]);
                      if (made === null && editing !== "new") set(chosen.filter((x) => x !== editing.id));
                      setEditing(null);
                    }}
                    onBack={() => setEditing(null)}
                  />
                </Suspense>
              ) : (
                <>
                  <input className="st-input" placeholder="Search tags" aria-label="Search tags" value={search} maxLength={TAG_TEXT_MOST} onChange={(e) => setSearch(e.target.value)} />
                  {tags.length === 0 && <p className="st-hint">No tags yet.</p>}
                  {matching.map((t) => (
                    <div key={t.id} className="st-tag-row">
                      <label>
                        <input type="checkbox" checked={chosen.includes(t.id)} onChange={() => tick(t.id)} />{" "}
                        <span className={`st-chip tag-${t.colour}`}>{t.name}</span>
                      </label>
                      <button type="button" title={`Edit “${t.name}”`} aria-label={`Edit “${t.name}”`} onClick={() => setEditing(t)}>
                        ✎
                      </button>
                    </div>
                  ))}
                  {full && <Warn>Up to 5 tags.</Warn>}
                  {canCreate(search, tags, chosen.length) && (
                    <button type="button" onClick={() => setEditing("new")}>
                      {`Create “${search.trim()}”`}
                    </button>
                  )}
                </>
              )}
            </div>
          )}
        </div>
      </div>
      <Hint>{descriptionOf(p.k, p.name)}</Hint>
    </Row>
  );
}
