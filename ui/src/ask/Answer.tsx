// An answer drawn as elements: its text is never read as HTML. While it
// streams, only its last block is drawn again.
import { memo, useRef } from "react";

import { GrowingAnswer, spans, type Block } from "./format";

function Inline({ text }: { text: string }) {
  const parts = spans(text);
  if (parts.length === 1 && !parts[0].bold) return <>{parts[0].text}</>;
  return <>{parts.map((s, i) => (s.bold ? <strong key={i}>{s.text}</strong> : s.text))}</>;
}

const BlockView = memo(function BlockView({ block }: { block: Block }) {
  switch (block.kind) {
    case "heading":
      return (
        <p className="answer-heading">
          <strong>{spans(block.text).map((s) => s.text).join("")}</strong>
        </p>
      );
    case "paragraph":
      return (
        <p>
          <Inline text={block.text} />
        </p>
      );
    case "list":
      return (
        <ul>
          {block.items.map((item, i) => (
            <Item key={i} text={item} />
          ))}
        </ul>
      );
  }
});

const Item = memo(function Item({ text }: { text: string }) {
  return (
    <li>
      <Inline text={text} />
    </li>
  );
});

// Finished blocks go in runs drawn once: a long answer's later pieces
// touch only its last run. The last two runs are always laid out, so they
// are kept short.
const RUN = 16;

const Run = memo(
  function Run({ blocks }: { blocks: Block[] }) {
    return (
      <div className="answer-run">
        {blocks.map((block, i) => (
          <BlockView key={i} block={block} />
        ))}
      </div>
    );
  },
  (a, b) => a.blocks.length === b.blocks.length && a.blocks.every((block, i) => block === b.blocks[i]),
);

export function Answer({ text }: { text: string }) {
  const reader = useRef<GrowingAnswer | null>(null);
  reader.current ??= new GrowingAnswer();
  const blocks = reader.current.blocks(text);
  const runs: Block[][] = [];
  for (let at = 0; at < blocks.length; at += RUN) runs.push(blocks.slice(at, at + RUN));
  return (
    <div className="answer">
      {runs.map((run, i) => (
        <Run key={i} blocks={run} />
      ))}
    </div>
  );
}
