// The page driven in Chromium as a person uses it: tables chosen, keys
// picked, options set, Join clicked, every output downloaded and compared,
// byte for byte, with what the Linux build writes for the command line the
// page shows; a failing join; Cancel; the page's answers while a large join
// runs; and the single-file page opened from disk.
//
//   node page_test.js SITE TABLES LINUX_TOOL KEEP
//
// SITE holds the built page, TABLES the tables (big.dbf and bigd.dbf a large
// pair among them), KEEP receives what the page and the Linux tool wrote.
// The joins to run are the lines of the environment's JOINS (main key, data
// key, main table, data table, options); those the page cannot express (a
// table or key that is not there) are passed over. TABWELD_SCREENSHOT names
// a file for a picture of the page after the first join.
'use strict';
const { chromium } = require('playwright-core');
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');

const [site, tables, linuxTool, keep] = process.argv.slice(2).map((p) => path.resolve(p));
const CSP = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' blob:";
let failures = 0;
function check(ok, what) {
    if (!ok) {
        failures++;
        console.log('FAIL: ' + what);
    }
    return ok;
}

// The site on 127.0.0.1 at a free port, with the policy a host would send.
function serve(root) {
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm', '.svg': 'image/svg+xml' };
    const server = http.createServer((req, res) => {
        const name = path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
        const file = path.join(root, name || 'index.html');
        if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
            res.writeHead(404);
            res.end();
            return;
        }
        res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream', 'Content-Security-Policy': CSP });
        fs.createReadStream(file).pipe(res);
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A table's files: its .dbf and .cpg, and for a main table its shapes.
function tableFiles(name, main) {
    const extensions = main ? ['.dbf', '.cpg', '.shp', '.shx', '.prj'] : ['.dbf', '.cpg'];
    return extensions.map((e) => path.join(tables, name + e)).filter((f) => fs.existsSync(f));
}

// The layer options' controls, shown once the tool has them.
const LAYER_CONTROLS = {
    '--with-shapes': 'With shapes',
    '--matched-only': 'Matched only',
    '--unmatched': 'The unmatched apart',
    '--all-matches': 'Every match',
    '--skip-deleted': 'Skip deleted',
};

function fieldNames(dbf) {
    const b = fs.readFileSync(dbf);
    const names = [];
    for (let at = 32; at + 32 <= b.length && b[at] !== 0x0d; at += 32) {
        let end = at;
        while (end < at + 11 && b[end] !== 0) end++;
        names.push(b.toString('latin1', at, end));
    }
    return names;
}

async function openPage(browser, url) {
    const page = await browser.newPage({ acceptDownloads: true });
    page.on('request', (r) => {
        const u = r.url();
        check(/^(http:\/\/127\.0\.0\.1:\d+\/|blob:|data:|file:)/.test(u), 'the page asked another origin for ' + u);
    });
    page.on('pageerror', (e) => check(false, 'script error in the page: ' + e.message));
    // A refusal of the page's policy, a failed load or a warning of the
    // runtime (such as a WebAssembly compile falling back) shows here.
    page.on('console', (m) => check(!['error', 'warning'].includes(m.type()), 'the console says: ' + m.text()));
    await page.goto(url);
    await page.waitForSelector('body[data-ready=true]');
    return page;
}

// One join through the page's controls; resolves to what the page gave.
async function pageJoin(page, join, { wait = true } = {}) {
    if (join.main) await page.getByLabel('Main table', { exact: true }).setInputFiles(tableFiles(join.main, true));
    if (join.data) await page.getByLabel('Data table', { exact: true }).setInputFiles(tableFiles(join.data));
    await page.getByLabel('Main key field').selectOption(join.mainKey);
    await page.getByLabel('Data key field').selectOption(join.dataKey);
    const o = join.options;
    await page.getByLabel('Keep values as stored').setChecked(o.includes('--verbatim'));
    await page.getByLabel('Ignore case in keys').setChecked(o.includes('--ignore-case'));
    await page.getByLabel('Compare keys as numbers').setChecked(o.includes('--numeric-keys'));
    await page.getByLabel('Unique names').setChecked(o.includes('--unique-names'));
    const value = (flag) => (o.find((w) => w.startsWith(flag + '=')) || '').slice(flag.length + 1);
    await page.getByLabel('Fields to copy').fill(value('--fields'));
    await page.getByLabel('Prefix').fill(value('--prefix'));
    for (const [flag, label] of Object.entries(LAYER_CONTROLS)) {
        const control = page.getByLabel(label, { exact: true });
        if ((await control.count()) === 0) continue;
        if (flag === '--unmatched') await control.fill(value(flag));
        else await control.setChecked(o.includes(flag));
    }
    await page.getByLabel('Output name').fill('joined');
    const clicked = Date.now();
    await page.getByRole('button', { name: 'Join' }).click();
    if (!wait) return { clicked };
    await page.waitForFunction(() => /^(Done|Failed)/.test(document.getElementById('status').textContent), null, { timeout: 120000 });
    const ready = Date.now();
    const result = { ms: ready - clicked, status: await page.textContent('#status') };
    result.args = JSON.parse(await page.getAttribute('#command', 'data-args'));
    result.message = (await page.isVisible('#message')) ? await page.textContent('#message') : '';
    result.files = {};
    for (const link of await page.locator('#downloads a').all()) {
        const [download] = await Promise.all([page.waitForEvent('download', { timeout: 5000 }), link.click()]);
        const to = path.join(keep, 'download-' + download.suggestedFilename());
        await download.saveAs(to);
        result.files[download.suggestedFilename()] = fs.readFileSync(to);
    }
    return result;
}

// The Linux tool on the same command line, in a copy of the tables' folder.
function linuxJoin(args) {
    const dir = path.join(keep, 'linux');
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    for (const f of fs.readdirSync(tables)) fs.symlinkSync(path.join(tables, f), path.join(dir, f));
    const r = spawnSync(linuxTool, args, { cwd: dir, maxBuffer: 1 << 26 });
    const files = {};
    for (const f of fs.readdirSync(dir)) if (!fs.lstatSync(path.join(dir, f)).isSymbolicLink()) files[f] = fs.readFileSync(path.join(dir, f));
    const stderr = r.stderr.toString('utf8').split('\n').filter((l) => l !== '' && !/^progress \d+$/.test(l));
    return { status: r.status, stdout: r.stdout, message: stderr.join('\n'), files };
}

// What the page gave against what the Linux tool gives.
function compare(label, page, linux) {
    const ok = page.status.startsWith('Done');
    check(ok === (linux.status === 0), label + ': page "' + page.status + '", Linux status ' + linux.status);
    check(page.message === linux.message, label + ': message ' + JSON.stringify(page.message) + ' against ' + JSON.stringify(linux.message));
    if (!ok) {
        check(Object.keys(page.files).length === 0, label + ': a failed join offers downloads');
        return;
    }
    const report = page.files['joined-report.txt'];
    check(report && report.equals(linux.stdout), label + ': the report differs from the Linux one');
    const names = Object.keys(page.files).filter((n) => n !== 'joined-report.txt').sort();
    check(JSON.stringify(names) === JSON.stringify(Object.keys(linux.files).sort()),
        label + ': outputs ' + names + ' against ' + Object.keys(linux.files).sort());
    for (const n of names)
        check(linux.files[n] && page.files[n].equals(linux.files[n]), label + ': ' + n + ' differs from the Linux build');
}

// A small table, its bytes written here: fields [name, width] of type C,
// records of values, and a code page file.
function writeTable(file, fields, records, codePage) {
    const head = Buffer.alloc(32 + 32 * fields.length + 1);
    const recordLength = 1 + fields.reduce((n, [, w]) => n + w, 0);
    head.writeUInt8(3, 0);
    head.writeUInt8(124, 1); head.writeUInt8(1, 2); head.writeUInt8(1, 3);
    head.writeUInt32LE(records.length, 4);
    head.writeUInt16LE(head.length, 8);
    head.writeUInt16LE(recordLength, 10);
    fields.forEach(([name, width], i) => {
        Buffer.from(name, 'utf8').copy(head, 32 + 32 * i);
        head.write('C', 32 + 32 * i + 11, 'latin1');
        head.writeUInt8(width, 32 + 32 * i + 16);
    });
    head.writeUInt8(0x0d, head.length - 1);
    const body = records.map((r) => Buffer.concat([Buffer.from(' '),
        ...r.map((v, i) => { const b = Buffer.alloc(fields[i][1], ' '); Buffer.from(v, 'utf8').copy(b); return b; })]));
    fs.writeFileSync(file + '.dbf', Buffer.concat([head, ...body, Buffer.from([0x1a])]));
    fs.writeFileSync(file + '.cpg', codePage);
}

// The joins of the JOINS lines that the page can run.
function pageJoins() {
    const joins = [];
    for (const line of (process.env.JOINS || '').split('\n')) {
        const [mainKey, dataKey, main, data, ...options] = line.trim().split(/\s+/);
        if (!data) continue;
        const mainDbf = path.join(tables, main + '.dbf'), dataDbf = path.join(tables, data + '.dbf');
        if (!fs.existsSync(mainDbf) || !fs.existsSync(dataDbf)) continue;
        if (!fieldNames(mainDbf).includes(mainKey) || !fieldNames(dataDbf).includes(dataKey)) continue;
        joins.push({ mainKey, dataKey, main, data, options: options.filter((o) => !/^--(report|progress|verbose)/.test(o)) });
    }
    return joins;
}

// Whether the page has a control for each of the join's options.
async function pageCan(page, join) {
    for (const o of join.options) {
        const flag = o.split('=')[0];
        if (LAYER_CONTROLS[flag] && (await page.getByLabel(LAYER_CONTROLS[flag], { exact: true }).count()) === 0) return false;
    }
    return true;
}

// The longest the page took to answer, sampled while fn runs: a timer's
// lateness inside the page and a round trip from the test.
async function responsiveness(page, until) {
    await page.evaluate(() => {
        window.lateness = 0;
        let last = performance.now();
        window.probe = setInterval(() => {
            const now = performance.now();
            window.lateness = Math.max(window.lateness, now - last - 50);
            last = now;
        }, 50);
    });
    let roundTrip = 0;
    while (!(await until())) {
        const t = Date.now();
        await page.evaluate(() => document.getElementById('progress').value);
        roundTrip = Math.max(roundTrip, Date.now() - t);
        await page.waitForTimeout(50);
    }
    const lateness = await page.evaluate(() => { clearInterval(window.probe); return window.lateness; });
    return { lateness: Math.round(lateness), roundTrip };
}

(async () => {
    fs.mkdirSync(keep, { recursive: true });
    const server = await serve(site);
    const url = 'http://127.0.0.1:' + server.address().port + '/index.html';
    const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];
    if (process.geteuid && process.geteuid() === 0) args.push('--no-sandbox');
    const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args });
    try {
        // A tab of its own for each join: Chromium holds back a tab's
        // downloads after ten or so, as it asks a person whether a site may
        // download many files.
        // A key field whose name is not ASCII, as the select offers it.
        writeTable(path.join(tables, 'namemain'), [['CL\u00c9', 4], ['NAME', 8]], [['A1', 'one'], ['A2', 'deux']], 'UTF-8');
        writeTable(path.join(tables, 'namedata'), [['CL\u00c9', 4], ['VALEUR', 8]], [['A1', '\u00e9t\u00e9'], ['A3', 'hiver']], 'UTF-8');
        const joins = pageJoins();
        joins.push({ mainKey: 'CL\u00c9', dataKey: 'CL\u00c9', main: 'namemain', data: 'namedata', options: [] });
        check(joins.length > 0, 'no joins to run');
        for (const [i, join] of joins.entries()) {
            const label = (i + 1) + ' ' + [join.mainKey, join.dataKey, join.main, join.data, ...join.options].join(' ');
            const tab = await openPage(browser, url);
            if (!(await pageCan(tab, join))) {
                // Only for an option the tool itself lacks.
                const help = spawnSync(linuxTool, ['--help']).stdout.toString();
                check(!join.options.some((o) => LAYER_CONTROLS[o.split('=')[0]] && help.includes(o.split('=')[0])),
                    label + ': the tool has an option of this join that the page does not show');
                console.log('passed over (the tool has no such option): ' + label);
                await tab.close();
                continue;
            }
            const got = await pageJoin(tab, join);
            compare(label, got, linuxJoin(got.args));
            console.log('joined in the page: ' + label + ' (' + got.status + ')');
            if (i === 0 && process.env.TABWELD_SCREENSHOT) await tab.screenshot({ path: process.env.TABWELD_SCREENSHOT, fullPage: true });
            await tab.close();
        }
        // Tables dropped on the page instead of chosen.
        const dropped = await openPage(browser, url);
        for (const [box, name] of [['#main-box', 'places'], ['#data-box', 'stats']]) {
            const files = tableFiles(name).map((f) => ({ name: path.basename(f), bytes: fs.readFileSync(f).toString('base64') }));
            const transfer = await dropped.evaluateHandle((files) => {
                const t = new DataTransfer();
                for (const f of files) t.items.add(new File([Uint8Array.from(atob(f.bytes), (c) => c.charCodeAt(0))], f.name));
                return t;
            }, files);
            await dropped.dispatchEvent(box, 'drop', { dataTransfer: transfer });
        }
        await dropped.waitForFunction(() => !document.getElementById('join').disabled);
        const droppedJoin = await pageJoin(dropped, { mainKey: 'PLACE_ID', dataKey: 'ID', main: null, data: null, options: [] });
        compare('tables dropped on the page', droppedJoin, linuxJoin(droppedJoin.args));
        console.log('joined tables dropped on the page (' + droppedJoin.status + ')');

        // An output beyond what a browser hands out: refused before the join,
        // with a message and no downloads.
        const huge = path.join(keep, 'huge.dbf');
        const header = Buffer.from(fs.readFileSync(path.join(tables, 'm1.dbf')));
        header.writeUInt32LE(20000000, 4);
        fs.writeFileSync(huge, header);
        await dropped.getByLabel('Main table', { exact: true }).setInputFiles(huge);
        await dropped.getByLabel('Main key field').selectOption('PLACE_ID');
        await dropped.getByLabel('Data table', { exact: true }).setInputFiles(tableFiles('d1'));
        await dropped.getByLabel('Data key field').selectOption('ID');
        await dropped.getByRole('button', { name: 'Join' }).click();
        const refusal = await dropped.textContent('#message');
        check(/2 GiB/.test(refusal) && (await dropped.locator('#downloads a').count()) === 0 && dropped.workers().length === 1,
            'an output over 2 GiB was not refused before the join: ' + refusal);
        console.log('refused: ' + refusal);
        await dropped.close();

        const page = await openPage(browser, url);

        // A large join: the page answers all along, then its bytes.
        const big = { mainKey: 'PLACE_ID', dataKey: 'ID', main: 'big', data: 'bigd', options: [] };
        await pageJoin(page, big, { wait: false });
        const done = () => page.evaluate(() => /^(Done|Failed)/.test(document.getElementById('status').textContent));
        const probe = await responsiveness(page, done);
        console.log('while the large join ran: timer late by ' + probe.lateness + ' ms at most, round trip ' + probe.roundTrip + ' ms at most');
        check(probe.lateness < 300 && probe.roundTrip < 300, 'the page did not answer within 300 ms during the large join');
        const bigDone = await page.textContent('#status');
        console.log('large join: ' + bigDone);
        const bigGot = { status: bigDone, message: '', files: {} };
        bigGot.args = JSON.parse(await page.getAttribute('#command', 'data-args'));
        for (const link of await page.locator('#downloads a').all()) {
            const [download] = await Promise.all([page.waitForEvent('download', { timeout: 5000 }), link.click()]);
            const to = path.join(keep, 'download-' + download.suggestedFilename());
            await download.saveAs(to);
            bigGot.files[download.suggestedFilename()] = fs.readFileSync(to);
        }
        compare('large join', bigGot, linuxJoin(bigGot.args));

        // Cancel during a large join: the worker is gone within a second,
        // nothing is offered, and the next join runs.
        await pageJoin(page, big, { wait: false });
        await page.waitForFunction(() => document.getElementById('progress').value >= 10, null, { timeout: 60000 });
        const running = page.workers();
        const closed = Promise.all(running.map((w) => new Promise((resolve) => w.once('close', resolve))));
        const before = Date.now();
        await page.getByRole('button', { name: 'Cancel' }).click();
        await page.waitForFunction(() => /^Cancelled/.test(document.getElementById('status').textContent), null, { timeout: 1000 });
        await Promise.race([closed, page.waitForTimeout(3000)]);
        const stopped = Date.now() - before;
        console.log('Cancel: the join\'s worker ended ' + stopped + ' ms after the click');
        check(running.length === 1 && stopped < 1000, 'Cancel did not end the join within a second');
        await page.waitForTimeout(500);
        check((await page.locator('#downloads a').count()) === 0, 'a cancelled join offers downloads');
        const after = await pageJoin(page, joins[0]);
        compare('after Cancel', after, linuxJoin(after.args));
        await page.close();

        // The single-file page, opened from disk.
        const single = await openPage(browser, 'file://' + path.join(site, 'tabweld.html'));
        const fromDisk = await pageJoin(single, joins[0]);
        compare('tabweld.html from disk', fromDisk, linuxJoin(fromDisk.args));
        console.log('joined in tabweld.html from disk (' + fromDisk.status + ')');
        await single.close();
    } finally {
        await browser.close();
        server.close();
    }
    console.log(failures === 0 ? 'the page: every check passed' : 'the page: ' + failures + ' checks failed');
    process.exit(failures === 0 ? 0 : 1);
})().catch((e) => {
    console.error(e);
    process.exit(1);
});
