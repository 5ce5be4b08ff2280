// Writes the page's files into a folder from the sources in web/ and the
// two builds of the tool: index.html with app.js, style.css, worker.js,
// icon.svg, tabweld.js and tabweld.wasm beside it, and tabweld.html, the whole page
// in one file (the tool's WebAssembly inside its script, the worker's text
// inside the page), which also works opened from disk.
//
//   node assemble.js SPLIT_BUILD SINGLE_BUILD OUT
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const [split, single, out] = process.argv.slice(2);
const web = __dirname;
const read = (f) => fs.readFileSync(f, 'utf8');
const template = read(path.join(web, 'index.html'));
const app = read(path.join(web, 'app.js'));
const style = read(path.join(web, 'style.css'));
const worker = read(path.join(web, 'worker.js'));
const icon = read(path.join(web, 'icon.svg'));
const fill = (csp, iconUrl, styleTag, scriptTag) =>
    template.replace('@CSP@', () => csp).replace('@ICON@', () => iconUrl)
        .replace('@STYLE@', () => styleTag).replace('@SCRIPT@', () => scriptTag);

fs.mkdirSync(out, { recursive: true });
fs.writeFileSync(path.join(out, 'index.html'), fill(
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; connect-src 'self' blob:; " +
    "object-src 'none'; base-uri 'none'; form-action 'none'",
    'icon.svg', '<link rel="stylesheet" href="style.css">', '<script src="app.js"></script>'));
fs.writeFileSync(path.join(out, 'icon.svg'), icon);
fs.writeFileSync(path.join(out, 'app.js'), app);
fs.writeFileSync(path.join(out, 'style.css'), style);
fs.writeFileSync(path.join(out, 'worker.js'), worker);
fs.copyFileSync(path.join(split, 'tabweld.js'), path.join(out, 'tabweld.js'));
fs.copyFileSync(path.join(split, 'tabweld.wasm'), path.join(out, 'tabweld.wasm'));

// The single file: inline code allowed by its hash alone.
const hash = (text) => "'sha256-" + crypto.createHash('sha256').update(text, 'utf8').digest('base64') + "'";
const workerText = read(path.join(single, 'tabweld.js')) + '\n' + worker;
if (/<\/script/i.test(workerText) || /<\/script/i.test(app) || /<\/style/i.test(style)) {
    console.error('assemble.js: a closing tag inside the code to inline');
    process.exit(1);
}
fs.writeFileSync(path.join(out, 'tabweld.html'), fill(
    "default-src 'none'; script-src " + hash(app) + " 'wasm-unsafe-eval'; style-src " + hash(style) +
    "; worker-src blob:; img-src data:; base-uri 'none'; form-action 'none'",
    'data:image/svg+xml;base64,' + Buffer.from(icon).toString('base64'),
    '<style>' + style + '</style>',
    '<script type="text/plain" id="worker-source">' + workerText + '</script>\n<script>' + app + '</script>'));
