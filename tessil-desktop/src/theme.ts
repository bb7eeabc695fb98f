// Applies the stored light/dark preference before the first paint and follows
// the system scheme while the preference is "system".

type Preference = "light" | "dark" | "system";
type Theme = "light" | "dark";

interface TalvexTheme {
  readonly storageKey: string;
  getPreference(): Preference;
  getResolvedTheme(): Theme;
  setPreference(value: unknown): void;
}

declare global {
  interface Window {
    talvexTheme?: TalvexTheme;
  }
}

(() => {
  if (window.talvexTheme) return;

  const storageKey = "talvex.appearance";

  const normalise = (value: unknown): Preference =>
    value === "light" || value === "dark" || value === "system" ? value : "system";

  const readPreference = (): Preference => {
    try {
      return normalise(window.localStorage.getItem(storageKey));
    } catch {
      return "system";
    }
  };

  const query = (scheme: Theme): MediaQueryList | null => {
    try {
      return window.matchMedia(`(prefers-color-scheme: ${scheme})`);
    } catch {
      return null;
    }
  };

  const lightQuery = query("light");
  const darkQuery = query("dark");

  const resolve = (preference: Preference): Theme => {
    if (preference !== "system") return preference;
    try {
      return lightQuery?.matches ? "light" : "dark";
    } catch {
      return "dark";
    }
  };

  const metaNamed = (name: string): HTMLMetaElement => {
    let meta = document.querySelector<HTMLMetaElement>(`meta[name="${name}"]`);
    if (!meta) {
      meta = document.createElement("meta");
      meta.name = name;
      document.head.appendChild(meta);
    }
    return meta;
  };

  const applyThemeColor = () => {
    const colour = getComputedStyle(document.documentElement).getPropertyValue("--tx-bg-base").trim();
    if (colour) metaNamed("theme-color").content = colour;
  };

  let preference = readPreference();
  let resolved = resolve(preference);

  const apply = (theme: Theme) => {
    document.documentElement.setAttribute("data-theme", theme);
    metaNamed("color-scheme").content = theme;
  };

  const update = (next: Preference) => {
    const nextResolved = resolve(next);
    const changed = next !== preference || nextResolved !== resolved;
    preference = next;
    resolved = nextResolved;
    apply(resolved);
    applyThemeColor();
    if (changed) window.dispatchEvent(new Event("talvex-theme-change"));
  };

  apply(resolved);
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", applyThemeColor, { once: true });
  } else {
    applyThemeColor();
  }

  const onSchemeChange = () => {
    if (preference === "system") update("system");
  };
  for (const list of [lightQuery, darkQuery]) {
    if (!list) continue;
    if (typeof list.addEventListener === "function") list.addEventListener("change", onSchemeChange);
    else list.addListener(onSchemeChange);
  }

  window.addEventListener("storage", (event) => {
    if (event.key === storageKey || event.key === null) update(readPreference());
  });

  window.talvexTheme = Object.freeze({
    storageKey,
    getPreference: () => preference,
    getResolvedTheme: () => resolved,
    setPreference: (value: unknown) => {
      const next = normalise(value);
      try {
        window.localStorage.setItem(storageKey, next);
      } catch {
        // An unwritable storage still changes the theme of this document.
      }
      update(next);
    },
  });
})();

export {};
