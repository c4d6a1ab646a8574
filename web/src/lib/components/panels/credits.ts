export interface Credit {
  name: string;
  badge: string;
  role: string;
  holders: string;
}

// The parts the program ships or links, with the licences of their own copyright files.
export const CREDITS: Credit[] = [
  {
    name: 'Inter (variable font)',
    badge: 'SIL OFL 1.1',
    role: 'The typeface of the whole interface.',
    holders: 'Copyright 2016 The Inter Project Authors. Licensed under the SIL Open Font License, Version 1.1.',
  },
  {
    name: 'GTK 3 and WebKitGTK',
    badge: 'LGPL 2.1+ / BSD',
    role: 'The window, the web view that draws the interface and the bridge that carries its commands.',
    holders:
      'Copyright The GTK Team and the WebKit authors (Apple Inc., Igalia S.L. and others). GTK under the GNU LGPL 2 or later; WebKitGTK under the GNU LGPL 2 or later and BSD licences.',
  },
  {
    name: 'whisper.cpp and ggml',
    badge: 'MIT',
    role: 'The offline speech-recognition engine and its tensor library.',
    holders: 'Copyright 2023-2026 The ggml authors. Licensed under the MIT License.',
  },
  {
    name: 'FFmpeg (libavformat, libavcodec, libavutil)',
    badge: 'LGPL 2.1+ / GPL 2+',
    role: 'Reads the audio of imported audio and video files.',
    holders:
      'Copyright the FFmpeg developers. Licensed under the GNU LGPL 2.1 or later; the Debian build includes parts under the GNU GPL 2 or later.',
  },
  {
    name: 'LibVLC',
    badge: 'LGPL 2.1+',
    role: 'Plays network streams and reads what the recorder takes from them.',
    holders: 'Copyright VideoLAN and the VLC authors. Licensed under the GNU LGPL 2.1 or later.',
  },
  {
    name: 'libgsm',
    badge: 'TU Berlin',
    role: 'Decodes GSM 06.10 voice recordings.',
    holders:
      'Copyright 1992-1994 Jutta Degener and Carsten Bormann, Technische Universität Berlin. Free to use, copy and distribute under the licence of its authors.',
  },
  {
    name: 'PulseAudio client library',
    badge: 'LGPL 2.1+',
    role: 'Records from the sound card, under PulseAudio or PipeWire.',
    holders: 'Copyright Lennart Poettering and the PulseAudio authors. Licensed under the GNU LGPL 2.1 or later.',
  },
  {
    name: 'GStreamer',
    badge: 'LGPL 2+',
    role: 'Plays media inside the window.',
    holders: 'Copyright Erik Walthinsen and the GStreamer authors. Licensed under the GNU LGPL 2 or later.',
  },
  {
    name: 'OpenSSL',
    badge: 'Apache 2.0',
    role: 'Encrypted connections and checksums.',
    holders: 'Copyright 1995-2020 The OpenSSL Project Authors. Licensed under the Apache License 2.0.',
  },
  {
    name: 'libcurl',
    badge: 'curl (MIT-style)',
    role: 'Model downloads, the AI server and the feedback mail.',
    holders: 'Copyright 1997-2022 Daniel Stenberg and many contributors. Licensed under the curl licence.',
  },
  {
    name: 'Boost (Beast, Asio)',
    badge: 'BSL 1.0',
    role: 'The HTTP and WebSocket server of the browser access.',
    holders: 'Copyright the Boost project contributors. Licensed under the Boost Software License 1.0.',
  },
  {
    name: 'libsodium',
    badge: 'ISC',
    role: 'Protects the password of the browser access.',
    holders: 'Copyright 2013-2017 Frank Denis. Licensed under the ISC licence.',
  },
  {
    name: 'Brotli',
    badge: 'MIT',
    role: 'Compresses the interface built into the program.',
    holders: 'Copyright 2009-2015 the Brotli Authors. Licensed under the MIT License.',
  },
  {
    name: 'JSON for Modern C++',
    badge: 'MIT',
    role: 'Reads and writes settings, projects and messages.',
    holders: 'Copyright 2013-2022 Niels Lohmann. Licensed under the MIT License.',
  },
  {
    name: 'Svelte',
    badge: 'MIT',
    role: 'The framework of the interface.',
    holders: 'Copyright 2016-2026 the Svelte contributors. Licensed under the MIT License.',
  },
  {
    name: 'Tailwind CSS, tailwind-merge and clsx',
    badge: 'MIT',
    role: 'The styling of the interface.',
    holders: 'Copyright Tailwind Labs, Inc.; 2021 Dany Castillo; Luke Edwards. Licensed under the MIT License.',
  },
  {
    name: 'DOMPurify',
    badge: 'MPL 2.0 / Apache 2.0',
    role: 'Cleans the formatted text of the feedback form.',
    holders:
      'Copyright Cure53 and other contributors. Licensed under the Mozilla Public License 2.0 or the Apache License 2.0.',
  },
];
