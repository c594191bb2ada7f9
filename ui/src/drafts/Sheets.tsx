// The sheets over the Pipelines view: a draft to add, an export, a
// permission review, the gallery. Each loads and draws itself only while it
// is wanted.
import { lazy, Suspense } from "react";

import { useGalleryOpen } from "../planner/galleryOpen";
import { usePipelines } from "../stores/pipelines";
import "./drafts.css";

const DraftSheet = lazy(() => import("./DraftSheet").then((m) => ({ default: m.DraftSheet })));
const ExportSheet = lazy(() => import("./ExportSheet").then((m) => ({ default: m.ExportSheet })));
const ReviewSheet = lazy(() => import("./ReviewSheet").then((m) => ({ default: m.ReviewSheet })));
const Gallery = lazy(() => import("../planner/Gallery"));

export function Sheets() {
  const draft = usePipelines((s) => s.draft !== null);
  const exporting = usePipelines((s) => s.exporting !== null);
  const review = usePipelines((s) => s.review !== null);
  const gallery = useGalleryOpen();
  // One boundary each: a sheet still loading never hides one on screen.
  return (
    <>
      <Suspense fallback={null}>{gallery && <Gallery />}</Suspense>
      <Suspense fallback={null}>{draft && <DraftSheet />}</Suspense>
      <Suspense fallback={null}>{exporting && <ExportSheet />}</Suspense>
      <Suspense fallback={null}>{review && <ReviewSheet />}</Suspense>
    </>
  );
}
