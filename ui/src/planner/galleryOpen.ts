// Whether the gallery is on screen; the buttons that open it load nothing of it.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

const shown = createStore<{ open: boolean }>(() => ({ open: false }));

export const openGallery = () => shown.setState({ open: true });
export const closeGallery = () => shown.setState({ open: false });
export const useGalleryOpen = () => useStore(shown, (s) => s.open);
