import createDOMPurify, { type Config, type DOMPurify } from 'dompurify';

/** Longest data URL an inserted picture may have (about 3.7 MB of image). */
export const MAX_IMAGE_URL_LENGTH = 5 * 1024 * 1024;

const ALLOWED_TAGS = ['b', 'strong', 'i', 'em', 'u', 'p', 'div', 'br', 'ul', 'ol', 'li', 'a', 'img'];
const ALLOWED_ATTR = ['href', 'src', 'alt'];

const LINK = /^(?:https?:|mailto:)/i;
const IMAGE = /^data:image\/(?:png|jpeg|gif|webp);base64,[A-Za-z0-9+/]+={0,2}$/;

export function isAllowedLink(href: string): boolean {
  return LINK.test(href.trim());
}

export function isAllowedImage(src: string): boolean {
  return src.length <= MAX_IMAGE_URL_LENGTH && IMAGE.test(src);
}

let purifier: DOMPurify | null = null;

// An instance of its own, so that these hooks never touch another user of the library.
function instance(): DOMPurify {
  if (purifier) return purifier;
  purifier = createDOMPurify(window);
  purifier.addHook('uponSanitizeAttribute', (node, data) => {
    if (data.attrName === 'href' && (node.nodeName !== 'A' || !isAllowedLink(data.attrValue))) data.keepAttr = false;
    if (data.attrName === 'src' && (node.nodeName !== 'IMG' || !isAllowedImage(data.attrValue))) data.keepAttr = false;
  });
  return purifier;
}

const CONFIG: Config = {
  ALLOWED_TAGS,
  ALLOWED_ATTR,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  KEEP_CONTENT: true,
};

/** The feedback message's HTML reduced to text formatting, lists, safe links and inline pictures. */
export function sanitizeMessage(html: string): string {
  const body = instance().sanitize(html, { ...CONFIG, RETURN_DOM: true });
  if (!body) return '';
  // A picture whose source was refused is dropped whole.
  for (const img of Array.from(body.querySelectorAll('img'))) if (!img.hasAttribute('src')) img.remove();
  return body.innerHTML;
}
