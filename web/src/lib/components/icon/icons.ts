/** One stroke of an icon on a 24-unit grid: a path, a circle or a rounded box; `fill` fills it too. */
export type Shape =
  | { d: string; fill?: boolean }
  | { circle: [cx: number, cy: number, r: number]; fill?: boolean }
  | { rect: [x: number, y: number, width: number, height: number, rx: number] };

// Outlines stroked with the current colour.
export const ICONS = {
  alert: [{ d: 'M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0zM12 9v4M12 17h.01' }],
  antenna: [
    { d: 'M12 13v8M9 21h6' },
    { circle: [12, 11, 2] },
    { d: 'M8.5 7.5a5 5 0 0 0 0 7M15.5 7.5a5 5 0 0 1 0 7M5.5 4.5a9 9 0 0 0 0 13M18.5 4.5a9 9 0 0 1 0 13' },
  ],
  book: [
    { d: 'M4 19.5A2.5 2.5 0 0 1 6.5 17H20V2H6.5A2.5 2.5 0 0 0 4 4.5v15z' },
    { d: 'M4 19.5A2.5 2.5 0 0 0 6.5 22H20v-5' },
  ],
  broadcast: [
    { circle: [12, 12, 2] },
    { d: 'M16.2 7.8a6 6 0 0 1 0 8.4M7.8 16.2a6 6 0 0 1 0-8.4M19.1 4.9a10 10 0 0 1 0 14.2M4.9 19.1a10 10 0 0 1 0-14.2' },
  ],
  check: [{ d: 'M20 6 9 17l-5-5' }],
  cross: [{ d: 'M18 6 6 18M6 6l12 12' }],
  document: [{ d: 'M6 3h8l4 4v14H6z' }, { d: 'M14 3v4h4' }, { d: 'M9 12h6' }, { d: 'M9 16h6' }],
  dots: [
    { circle: [5, 12, 1.3], fill: true },
    { circle: [12, 12, 1.3], fill: true },
    { circle: [19, 12, 1.3], fill: true },
  ],
  download: [{ d: 'M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4M7 10l5 5 5-5M12 15V3' }],
  gear: [
    { circle: [12, 12, 3] },
    {
      d: 'M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z',
    },
  ],
  globe: [{ circle: [12, 12, 10] }, { d: 'M2 12h20M12 2a15 15 0 0 1 0 20M12 2a15 15 0 0 0 0 20' }],
  image: [{ rect: [3, 3, 18, 18, 2] }, { circle: [9, 9, 2] }, { d: 'm21 15-5-5L5 21' }],
  info: [{ circle: [12, 12, 10] }, { d: 'M12 16v-4M12 8h.01' }],
  link: [
    { d: 'M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7' },
    { d: 'M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7' },
  ],
  list: [
    { d: 'M9 6h11M9 12h11M9 18h11' },
    { circle: [4.5, 6, 1], fill: true },
    { circle: [4.5, 12, 1], fill: true },
    { circle: [4.5, 18, 1], fill: true },
  ],
  'list-ordered': [{ d: 'M10 6h10M10 12h10M10 18h10M4 4h1v4M4 8h2M4 14.5a1.2 1.2 0 0 1 2 .9c0 .9-2 1.6-2 2.6h2' }],
  logout: [{ d: 'M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4M16 17l5-5-5-5M21 12H9' }],
  message: [{ d: 'M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z' }],
  mic: [{ rect: [9, 2, 6, 12, 3] }, { d: 'M19 10v1a7 7 0 0 1-14 0v-1M12 18v4M8 22h8' }],
  moon: [{ d: 'M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z' }],
  newspaper: [
    { d: 'M4 22h16a2 2 0 0 0 2-2V4a2 2 0 0 0-2-2H8a2 2 0 0 0-2 2v16a2 2 0 0 1-4 0V11h4' },
    { d: 'M10 6h8M10 10h8M10 14h8M10 18h5' },
  ],
  pause: [{ d: 'M8 5v14' }, { d: 'M16 5v14' }],
  pencil: [{ d: 'M4 20h4L19 9l-4-4L4 16z' }, { d: 'M13.5 6.5l4 4' }],
  person: [{ d: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8z' }, { d: 'M4 21a8 8 0 0 1 16 0' }],
  'person-off': [{ d: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8z' }, { d: 'M4 21a8 8 0 0 1 16 0' }, { d: 'M3 3l18 18' }],
  play: [{ d: 'M7 5v14l11-7z', fill: true }],
  refresh: [{ d: 'M20 12a8 8 0 1 1-2.34-5.66' }, { d: 'M20 4v5h-5' }],
  send: [{ d: 'M22 2 11 13M22 2l-7 20-4-9-9-4z' }],
  star: [{ d: 'M12 3l2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3 6.4 20.2l1.1-6.2L3 9.6l6.2-.9z' }],
  stop: [{ d: 'M7 7h10v10H7z' }],
  sun: [
    { circle: [12, 12, 4] },
    { d: 'M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4' },
  ],
  text: [{ d: 'M4 6h16' }, { d: 'M4 11h16' }, { d: 'M4 16h10' }],
  trash: [
    { d: 'M3 6h18M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6M10 11v6M14 11v6' },
  ],
} satisfies Record<string, Shape[]>;

export type IconName = keyof typeof ICONS;
