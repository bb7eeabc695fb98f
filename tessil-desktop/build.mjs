// Builds the page's assets into one folder: the page, its scripts, the stylesheet
// and the fonts at their keys, an asset table for the program that embeds them,
// and the content-security policy the page runs under.
//
// Usage: node build.mjs --out <folder> --fonts <folder of made fonts> --origin <service origin>
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

function fail(text) {
  process.stderr.write(`tessil-desktop build: ${text}\n`);
  process.exit(1);
}

function options(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (!name?.startsWith("--") || value === undefined) fail(`bad argument ${name ?? ""}`);
    out[name.slice(2)] = value;
  }
  for (const required of ["out", "fonts", "origin"]) {
    if (!out[required]) fail(`--${required} is required`);
  }
  if (!/^https:\/\/[a-z0-9.-]+(:[0-9]+)?$/.test(out.origin)) {
    fail(`the service origin must be https://host[:port] with no path: ${out.origin}`);
  }
  return out;
}

if (!existsSync(join(here, "node_modules", "esbuild"))) {
  fail("tessil-desktop/node_modules is missing; run `npm ci` in tessil-desktop (scripts/install-deps.sh does)");
}
const esbuild = await import("esbuild");

const opts = options(process.argv.slice(2));

const sha = (algorithm, bytes) => createHash(algorithm).update(bytes).digest();
const fingerprint = (bytes) => sha("sha256", bytes).toString("hex").slice(0, 16);
const integrity = (bytes) => `sha384-${sha("sha384", bytes).toString("base64")}`;
const scriptHash = (bytes) => `sha256-${sha("sha256", bytes).toString("base64")}`;

// WebKitGTK on Debian 12 and current Chromium both run this.
const target = ["es2020", "chrome100", "safari15"];

async function bundle(entry, extra = {}) {
  const result = await esbuild.build({
    entryPoints: [join(here, "src", entry)],
    bundle: true,
    write: false,
    minify: true,
    legalComments: "none",
    charset: "utf8",
    target,
    logLevel: "warning",
    ...extra,
  });
  return Buffer.from(result.outputFiles[0].contents);
}

const FONT_WEIGHTS = [
  ["anek-text", "Anek Latin", [400, 500, 600, 700]],
  ["anek-display", "Anek Latin Display", [400, 500, 600, 700]],
  ["anek-data", "Anek Latin Data", [400, 700]],
];
const SUBSET_RANGES = {
  "latin-ext":
    "U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+0304,U+0308,U+0329,U+1D00-1DBF,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF",
  latin:
    "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD",
};

function fontFiles() {
  const files = [];
  for (const [prefix, family, weights] of FONT_WEIGHTS) {
    for (const weight of weights) {
      for (const subset of ["latin-ext", "latin"]) {
        files.push({ family, weight, subset, file: `fonts/${prefix}-${weight}.${subset}.r2.woff2` });
      }
    }
  }
  return files;
}

function fontFaces() {
  return fontFiles()
    .map(
      ({ family, weight, subset, file }) =>
        `@font-face{font-family:"${family}";font-style:normal;font-weight:${weight};font-display:swap;` +
        `src:url(${file}) format("woff2");unicode-range:${SUBSET_RANGES[subset]}}`,
    )
    .join("\n");
}

async function stylesheet() {
  const sheets = ["tokens.css", "base.css", "components.css", "tessil.css"].map((name) =>
    readFileSync(join(here, "src", "styles", name), "utf8"),
  );
  const css = [fontFaces(), ...sheets].join("\n");
  const result = await esbuild.transform(css, { loader: "css", minify: true, target, legalComments: "none" });
  return Buffer.from(result.code);
}

const out = opts.out;
rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "fonts"), { recursive: true });

const assets = [];
function emit(file, bytes, contentType) {
  writeFileSync(join(out, file), bytes);
  assets.push({ key: `/${file}`, file, content_type: contentType });
}

const ui = await bundle("ui.ts", {
  format: "esm",
  define: { __TESSIL_SERVICE_ORIGIN__: JSON.stringify(opts.origin) },
});
const uiFile = `tessil-desktop-ui-${fingerprint(ui)}.js`;

const boot = await bundle("boot.ts", {
  format: "esm",
  plugins: [
    {
      name: "tessil-ui-module",
      setup(build) {
        build.onResolve({ filter: /^tessil-desktop-ui$/ }, () => ({ path: `./${uiFile}`, external: true }));
      },
    },
  ],
});
const bootFile = `tessil-boot-${fingerprint(boot)}.js`;

const theme = await bundle("theme.ts", { format: "iife" });
const themeFile = `theme-${fingerprint(theme)}.js`;

const css = await stylesheet();
const cssFile = `tessil-${fingerprint(css)}.css`;

const fontDir = opts.fonts;
const made = new Set(readdirSync(fontDir));
for (const { file } of fontFiles()) {
  const name = file.slice("fonts/".length);
  if (!made.has(name)) fail(`font ${name} is missing in ${fontDir}`);
  emit(file, readFileSync(join(fontDir, name)), "font/woff2");
}
emit("fonts/LICENSE", readFileSync(join(here, "node_modules", "@fontsource-variable", "anek-latin", "LICENSE")), "text/plain");

const html = [
  "<!doctype html>",
  '<html lang="en">',
  "<head>",
  '<meta charset="utf-8">',
  '<meta name="viewport" content="width=device-width, initial-scale=1">',
  "<title>Talvex Quenda Tessil</title>",
  `<script src="/${themeFile}" integrity="${integrity(theme)}"></script>`,
  `<link rel="stylesheet" href="/${cssFile}" integrity="${integrity(css)}">`,
  `<script type="module" src="/${bootFile}" integrity="${integrity(boot)}"></script>`,
  `<link rel="modulepreload" href="/${uiFile}" integrity="${integrity(ui)}" crossorigin="anonymous">`,
  "</head>",
  // Nothing but the noscript paragraph: the interface mounts itself after it.
  "<body><noscript><p>Quenda Tessil requires JavaScript.</p></noscript></body>",
  "</html>",
  "",
].join("\n");

emit("index.html", Buffer.from(html), "text/html");
emit(themeFile, theme, "text/javascript");
emit(bootFile, boot, "text/javascript");
emit(uiFile, ui, "text/javascript");
emit(cssFile, css, "text/css");

const scriptHashes = [theme, boot, ui].map(scriptHash);
const csp = [
  "default-src 'self' ipc:",
  `script-src 'self' 'wasm-unsafe-eval' ${scriptHashes.map((h) => `'${h}'`).join(" ")}`,
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self'",
  "font-src 'self'",
  "connect-src 'self' ipc:",
  "object-src 'none'",
  "base-uri 'none'",
  "frame-ancestors 'none'",
].join("; ");

assets.sort((a, b) => (a.key === "/index.html" ? -1 : b.key === "/index.html" ? 1 : a.key < b.key ? -1 : 1));
writeFileSync(join(out, "csp.txt"), csp);
writeFileSync(join(out, "assets.json"), `${JSON.stringify({ assets, script_hashes: scriptHashes }, null, 1)}\n`);
