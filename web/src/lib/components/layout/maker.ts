/** The maker named in the bottom bar, and its web site. */
export const MAKER_NAME = 'Tessaly';
export const MAKER_URL = 'https://www.tessaly.example';
