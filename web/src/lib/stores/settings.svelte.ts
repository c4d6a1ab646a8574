import { backend, errorText, type Settings } from '../backend';
import { translate } from '../i18n';
import { createChain } from './chain';
import { createRateLimiter } from './rateLimit';
import { toasts } from './toasts.svelte';

/** What a loaded document holds under a store's keys: anything, to be checked before use. */
export type Stored<D> = { readonly [K in keyof D]?: unknown };

/** The keys a store keeps in the settings document, with their defaults, and their saving. */
export interface Preferences<D extends Settings> {
  readonly defaults: Readonly<D>;
  /** Merges the values into the document and saves it in the background. */
  save(values: Partial<D>): Promise<void>;
}

interface Owner {
  keys: string[];
  apply(doc: Settings): void;
}

export const isText = (v: unknown): v is string => typeof v === 'string';

/** The settings document last loaded or patched, and its saving; each store declares its own keys. */
export class SettingsStore {
  /** Its keys are replaced, the object stays. */
  cache: Settings = $state({});

  #loaded = false;
  #owners: Owner[] = [];
  #runSave = createChain();
  #saveFailureToast = createRateLimiter(60_000);

  /** True once a settings document has been loaded; before that nothing is saved. */
  get loaded(): boolean {
    return this.#loaded;
  }

  /**
   * Declares keys that one store owns, with their defaults; `apply` hands a loaded document's values
   * to that store, which checks them and keeps what it has for a missing or unusable one.
   */
  define<D extends Settings>(defaults: D, apply: (stored: Stored<D>) => void): Preferences<D> {
    const keys = Object.keys(defaults);
    const taken = keys.filter((k) => this.#owners.some((o) => o.keys.includes(k)));
    if (taken.length > 0) throw new Error(`settings keys declared twice: ${taken.join(', ')}`);
    const owner: Owner = { keys, apply: (doc) => apply(doc as Stored<D>) };
    this.#owners.push(owner);
    // A store declared after the load takes its values once its module has finished loading.
    if (this.#loaded) queueMicrotask(() => this.#applyTo(owner, this.snapshot()));
    return { defaults, save: (values) => this.patch(values) };
  }

  replace(settings: Settings): void {
    for (const key of Object.keys(this.cache)) delete this.cache[key];
    Object.assign(this.cache, settings);
  }

  snapshot(): Settings {
    return $state.snapshot(this.cache) as Settings;
  }

  /** Merges the keys into the cache at once and saves the whole cache in the background. */
  patch(keys: Settings): Promise<void> {
    Object.assign(this.cache, keys);
    // A save before the document was loaded would overwrite it with a partial one.
    if (!this.#loaded) return Promise.resolve();
    return this.#runSave(async () => {
      try {
        await backend.saveSettings(this.snapshot());
      } catch (e) {
        const error = errorText(e);
        console.warn('saving settings failed', e);
        if (this.#saveFailureToast()) {
          toasts.show(translate('main.settingsSaveFailed', { error }), 'error', 8000);
        }
      }
    });
  }

  /** Loads the settings document into the stores; a failed load changes nothing. */
  async load(): Promise<void> {
    try {
      const answer = await backend.loadSettings();
      const doc: Settings = answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
      this.replace(doc);
      this.#loaded = true;
      for (const owner of this.#owners) this.#applyTo(owner, doc);
    } catch (e) {
      console.warn('loading settings failed', e);
    }
  }

  #applyTo(owner: Owner, doc: Settings): void {
    try {
      owner.apply(doc);
    } catch (e) {
      console.warn(`applying the settings ${owner.keys.join(', ')} failed`, e);
    }
  }
}

export const settings = new SettingsStore();

/** The settings object last loaded or patched: the store's own cache, whose keys are replaced. */
export const settingsCache: Settings = settings.cache;
export const setSettingsCache = (next: Settings): void => settings.replace(next);
/** A copy of the cache. */
export const getSettingsCache = (): Settings => settings.snapshot();
export const patchSettings = (keys: Settings): Promise<void> => settings.patch(keys);
export const loadSettingsIntoStores = (): Promise<void> => settings.load();
