// The page against the Linux build (bench/web.sh): for each size, the
// native join's wall time on every processor and on one (the page joins on
// one thread), the page's from the click on Join to its
// downloads ready, and the browser's peak memory over the join (the
// proportional set size of all of Chromium's processes, less what they held
// before the tables were chosen). Prints one table row per size.
//
//   node web.js SITE TABLES LINUX_TOOL RUNS SIZE...
//
// TABLES holds mN.dbf and dN.dbf for each SIZE N.
'use strict';
const path = require('path');
const { chromium } = require(path.join(__dirname, '..', 'web', 'tests', 'node_modules', 'playwright-core'));
const { spawnSync } = require('child_process');
const fs = require('fs');
const http = require('http');

const [site, tables, tool, runsText, ...sizes] = process.argv.slice(2);
const runs = Number(runsText);

function serve(root) {
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
    const server = http.createServer((req, res) => {
        const file = path.join(root, path.basename(new URL(req.url, 'http://x').pathname) || 'index.html');
        if (!fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
        res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
        fs.createReadStream(file).pipe(res);
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Kilobytes of proportional set size of the processes under rootPid.
function browserMemory(rootPid) {
    const children = new Map();
    for (const d of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(d)) continue;
        try {
            const ppid = Number(fs.readFileSync('/proc/' + d + '/stat', 'utf8').split(') ')[1].split(' ')[1]);
            if (!children.has(ppid)) children.set(ppid, []);
            children.get(ppid).push(Number(d));
        } catch (e) { /* gone */ }
    }
    let kb = 0;
    const todo = (children.get(rootPid) || []).slice();
    while (todo.length) {
        const pid = todo.pop();
        try {
            const m = /^Pss:\s+(\d+)/m.exec(fs.readFileSync('/proc/' + pid + '/smaps_rollup', 'utf8'));
            if (m) kb += Number(m[1]);
        } catch (e) { /* gone */ }
        todo.push(...(children.get(pid) || []));
    }
    return kb;
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
    const server = await serve(site);
    const url = 'http://127.0.0.1:' + server.address().port + '/index.html';
    const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking'];
    if (process.geteuid() === 0) args.push('--no-sandbox');
    const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args });
    const rootPid = process.pid; /* the browser runs as this program's child */
    console.log('| records | native join | native, one thread | page: click to downloads | page / native | page / one thread | browser peak memory |');
    console.log('|---|---|---|---|---|---|---|');
    for (const n of sizes) {
        const m = path.join(tables, 'm' + n + '.dbf'), d = path.join(tables, 'd' + n + '.dbf');
        const out = fs.mkdtempSync(path.join(path.dirname(tables), 'native-'));
        const native = [], single = [];
        for (let r = 0; r < runs; r++) {
            for (const [times, extra] of [[native, []], [single, ['--threads=1']]]) {
                const t = process.hrtime.bigint();
                spawnSync(tool, [...extra, 'PLACE_ID', 'ID', m, d, path.join(out, 'joined')]);
                times.push(Number(process.hrtime.bigint() - t) / 1e6);
            }
        }
        fs.rmSync(out, { recursive: true, force: true });
        const page = [];
        let peak = 0;
        for (let r = 0; r < runs; r++) {
            const tab = await browser.newPage();
            await tab.goto(url);
            await tab.waitForSelector('body[data-ready=true]');
            await tab.waitForTimeout(300);
            const base = browserMemory(rootPid);
            await tab.getByLabel('Main table', { exact: true }).setInputFiles(m);
            await tab.getByLabel('Data table', { exact: true }).setInputFiles(d);
            await tab.getByLabel('Main key field').selectOption('PLACE_ID');
            await tab.getByLabel('Data key field').selectOption('ID');
            let high = 0;
            const sampler = setInterval(() => { high = Math.max(high, browserMemory(rootPid) - base); }, 25);
            const t = Date.now();
            await tab.getByRole('button', { name: 'Join' }).click();
            await tab.waitForFunction(() => /^(Done|Failed)/.test(document.getElementById('status').textContent), null, { timeout: 300000, polling: 10 });
            page.push(Date.now() - t);
            clearInterval(sampler);
            high = Math.max(high, browserMemory(rootPid) - base);
            peak = Math.max(peak, high);
            const status = await tab.textContent('#status');
            if (!status.startsWith('Done')) console.error('the page failed at ' + n + ': ' + (await tab.textContent('#message')));
            await tab.close();
        }
        const nat = median(native), one = median(single), pg = median(page);
        console.log('| ' + Number(n).toLocaleString('en') + ' | ' + (nat / 1000).toFixed(3) + ' s | ' + (one / 1000).toFixed(3) +
            ' s | ' + (pg / 1000).toFixed(3) + ' s | ' + (pg / nat).toFixed(1) + 'x | ' + (pg / one).toFixed(1) + 'x | ' +
            Math.round(peak / 1024) + ' MB |');
    }
    await browser.close();
    server.close();
})().catch((e) => { console.error(e); process.exit(1); });
