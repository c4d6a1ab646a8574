import type { FeedbackPayload } from '../../backend';
import { lookupKey, dictionaries, type Locale, type MessageKey } from '../../i18n';

export const FEEDBACK_KINDS = ['general', 'bug', 'feature', 'question', 'other'] as const;
export type FeedbackKind = (typeof FEEDBACK_KINDS)[number];

export const KIND_KEYS: Record<FeedbackKind, MessageKey> = {
  general: 'feedback.subjectGeneral',
  bug: 'feedback.subjectBug',
  feature: 'feedback.subjectFeature',
  question: 'feedback.subjectQuestion',
  other: 'feedback.subjectOther',
};

export const SUBJECT_PREFIX = 'Orvane Lexaro: ';

// "a@b.c" passes; "a@b", "a b@c.d" and "a@b@c.d" do not.
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isValidEmail(text: string): boolean {
  return EMAIL.test(text);
}

// subjectFor("bug", "de") -> "Orvane Lexaro: Fehlerbericht"
export function subjectFor(kind: string, locale: Locale): string {
  const key = KIND_KEYS[kind as FeedbackKind];
  const label = key ? (lookupKey(dictionaries[locale], key) ?? lookupKey(dictionaries.en, key)) : undefined;
  return SUBJECT_PREFIX + (label ?? kind);
}

export interface FeedbackFields {
  name: string;
  company: string;
  email: string;
  kind: string;
}

export type FeedbackCheck = 'invalid' | 'invalidEmail' | null;

/** What stops a send, given the message's visible text; null when it may go. */
export function checkFeedback(f: FeedbackFields, messageText: string): FeedbackCheck {
  if (f.name.trim() === '' || f.email.trim() === '' || messageText.trim() === '') return 'invalid';
  if (!isValidEmail(f.email.trim())) return 'invalidEmail';
  return null;
}

export function feedbackPayload(f: FeedbackFields, htmlBody: string, locale: Locale): FeedbackPayload {
  const name = f.name.trim();
  const company = f.company.trim();
  return {
    displayName: company === '' ? name : `${name}, ${company}`,
    fromEmail: f.email.trim(),
    subject: subjectFor(f.kind, locale),
    htmlBody,
    attachments: [],
  };
}
