// The sounds a Play a sound step can choose from, as the back end lists them.
export interface Sound {
  id: string;
  label: string;
}

export interface Sounds {
  supported: boolean;
  muted: boolean;
  vantrel: Sound[];
  system: Sound[];
}
