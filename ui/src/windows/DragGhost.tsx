// Its own views come with the part of the program that fills this window.
export default function DragGhost() {
  return (
    <main className="window" data-window="ghost" />
  );
}
