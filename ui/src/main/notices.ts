// The third-party notices text as the About dialog shows it: data and
// software entries, each naming the licence texts that follow them.
export interface NoticeEntry {
  title: string;
  lines: string[];
  texts: string[];
}

export interface NoticeText {
  id: string;
  usedBy: string;
  body: string;
}

export interface Notices {
  data: NoticeEntry[];
  software: NoticeEntry[];
  texts: Record<string, NoticeText>;
}

const ENTRY = /^ {2}\S/;
const DETAIL = /^ {4}\S/;
const TEXTS = /^Texts:\s+(.*)$/;
const RULE = /^[-=]{20,}$/;
const TEXT_HEAD = /^(T\d+) \((.*)\)$/;

function entries(lines: string[]): NoticeEntry[] {
  const out: NoticeEntry[] = [];
  for (const line of lines) {
    if (ENTRY.test(line)) {
      out.push({ title: line.trim(), lines: [], texts: [] });
    } else if (DETAIL.test(line) && out.length > 0) {
      const last = out[out.length - 1];
      const detail = line.slice(4);
      const texts = TEXTS.exec(detail);
      if (texts) last.texts.push(...texts[1].split(/,\s*/).map((t) => t.trim()).filter((t) => t.length > 0));
      else last.lines.push(detail.replace(/:\s+/, ": "));
    }
  }
  return out;
}

export function parseNotices(raw: string): Notices | null {
  const lines = raw.replaceAll("\r\n", "\n").split("\n");
  const data = lines.indexOf("DATA");
  const software = lines.findIndex((l) => l.startsWith("SOFTWARE ("));
  const licences = lines.indexOf("LICENCE TEXTS AND NOTICES");
  if (data < 0 || software < 0 || licences < 0 || !(data < software && software < licences)) return null;
  const texts: Record<string, NoticeText> = {};
  const starts: { at: number; id: string; usedBy: string }[] = [];
  for (let i = licences + 1; i + 2 < lines.length; i++) {
    const head = TEXT_HEAD.exec(lines[i + 1]);
    if (RULE.test(lines[i]) && head && RULE.test(lines[i + 2])) starts.push({ at: i, id: head[1], usedBy: head[2] });
  }
  starts.forEach((s, n) => {
    const end = n + 1 < starts.length ? starts[n + 1].at : lines.length;
    texts[s.id] = { id: s.id, usedBy: s.usedBy, body: lines.slice(s.at + 3, end).join("\n").trim() };
  });
  return {
    data: entries(lines.slice(data + 1, software)),
    software: entries(lines.slice(software + 1, licences)),
    texts,
  };
}

export function licenceOf(entry: NoticeEntry): string | null {
  const line = entry.lines.find((l) => l.startsWith("Licence: "));
  return line ? line.slice("Licence: ".length) : null;
}

export function matches(entry: NoticeEntry, query: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w.length > 0);
  const haystack = [entry.title, ...entry.lines].join("\n").toLowerCase();
  return words.every((w) => haystack.includes(w));
}
