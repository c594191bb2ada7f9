// The pipelines view's place in the main window.
export default function PipelinesView() {
  return <section className="pipelines-view" aria-label="Pipelines" />;
}
