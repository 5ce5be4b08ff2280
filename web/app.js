/*
 * app.js - the page: the tables and options chosen, the command line built
 * from them, the join run in a worker (worker.js) and its outputs offered
 * for download. The page reads only the tables' headers itself, for their
 * field names and sizes; every output byte and message is the tool's.
 */
'use strict';
(function () {
    const $ = (id) => document.getElementById(id);

    /* The largest file a browser hands from a worker to the page in one piece. */
    const OUTPUT_LIMIT = 2 * 1024 * 1024 * 1024 - 1;

    /* Options of the tool that the page offers once the tool's --help names
     * them: each a checkbox, or a text field when it takes a value. */
    const LAYER_OPTIONS = [
        { flag: '--with-shapes', label: 'With shapes', id: 'opt-with-shapes' },
        { flag: '--matched-only', label: 'Matched only', id: 'opt-matched-only' },
        { flag: '--unmatched', label: 'The unmatched apart', id: 'opt-unmatched', value: 'name of their table' },
        { flag: '--all-matches', label: 'Every match', id: 'opt-all-matches' },
        { flag: '--skip-deleted', label: 'Skip deleted', id: 'opt-skip-deleted' },
    ];
    const SHAPE_EXTENSIONS = ['.shp', '.shx', '.prj'];

    const tables = { main: null, data: null };
    let worker = null;
    let stopUrl = null; /* revoked to stop the running join (worker.js) */
    let links = [];

    /* A worker, its tool made ready before a join needs it: worker.js
     * beside the page, or, in the single-file page, its text inside the page. */
    let spare = null;
    function takeWorker() {
        const w = spare || newWorker();
        spare = null;
        return w;
    }
    function newWorker() {
        const inline = document.getElementById('worker-source');
        if (inline) {
            const url = URL.createObjectURL(new Blob([inline.textContent], { type: 'text/javascript' }));
            const w = new Worker(url);
            URL.revokeObjectURL(url);
            return w;
        }
        return new Worker('worker.js');
    }

    function extension(name) {
        const dot = name.lastIndexOf('.');
        return dot < 0 ? '' : name.slice(dot).toLowerCase();
    }
    function stem(name) {
        const dot = name.lastIndexOf('.');
        return dot < 0 ? name : name.slice(0, dot);
    }

    /* A field's name as the command line passes it: its bytes read as
     * UTF-8, which the tool's argument then is again; other bytes shown one
     * for a character. */
    const utf8 = new TextDecoder('utf-8', { fatal: true });
    function fieldName(bytes) {
        try {
            return utf8.decode(bytes);
        } catch (e) {
            return String.fromCharCode(...bytes);
        }
    }

    /* A DBF header: its records, record length and fields. */
    async function readHeader(file) {
        const head = new DataView(await file.slice(0, 32).arrayBuffer());
        if (head.byteLength < 32) return null;
        const headerLength = head.getUint16(8, true);
        const bytes = new Uint8Array(await file.slice(0, Math.min(headerLength, file.size)).arrayBuffer());
        const fields = [];
        for (let at = 32; at + 32 <= bytes.length && bytes[at] !== 0x0d; at += 32) {
            let end = at;
            while (end < at + 11 && bytes[end] !== 0) end++;
            fields.push({ name: fieldName(bytes.subarray(at, end)), width: bytes[at + 16] });
        }
        return { records: head.getUint32(4, true), recordLength: head.getUint16(10, true), headerLength, fields };
    }

    /* The files chosen for a table: its .dbf and the files of the same name. */
    async function chooseTable(which, fileList) {
        const files = Array.from(fileList);
        const chosen = $(which + '-chosen');
        const select = $(which + '-key');
        tables[which] = null;
        select.innerHTML = '';
        select.disabled = true;
        const dbfs = files.filter((f) => extension(f.name) === '.dbf');
        if (dbfs.length !== 1) {
            chosen.textContent = files.length === 0 ? '' : dbfs.length === 0 ? 'No .dbf file among these.' : 'Choose one .dbf file, with its companions.';
            select.add(new Option('choose the ' + which + ' table first', ''));
            updateJoin();
            return;
        }
        const dbf = dbfs[0];
        const companions = files.filter((f) => f !== dbf && stem(f.name) === stem(dbf.name) &&
            (extension(f.name) === '.cpg' || (which === 'main' && SHAPE_EXTENSIONS.includes(extension(f.name)))));
        const header = await readHeader(dbf);
        if (!header || header.fields.length === 0) {
            chosen.textContent = dbf.name + ' is not a dBase table.';
            select.add(new Option('choose the ' + which + ' table first', ''));
            updateJoin();
            return;
        }
        tables[which] = { dbf, companions, header };
        chosen.textContent = [dbf, ...companions].map((f) => f.name).join(', ') +
            ' \u2014 ' + header.records.toLocaleString('en') + ' records, ' + header.fields.length + ' fields';
        for (const f of header.fields) select.add(new Option(f.name, f.name));
        select.disabled = false;
        pickCommonKey();
        updateJoin();
    }

    /* Preselects a field name both tables have, when the keys are untouched. */
    function pickCommonKey() {
        if (!tables.main || !tables.data) return;
        const dataNames = new Set(tables.data.header.fields.map((f) => f.name.toUpperCase()));
        const common = tables.main.header.fields.find((f) => dataNames.has(f.name.toUpperCase()));
        if (!common) return;
        $('main-key').value = common.name;
        const d = tables.data.header.fields.find((f) => f.name.toUpperCase() === common.name.toUpperCase());
        $('data-key').value = d.name;
    }

    function updateJoin() {
        $('join').disabled = worker !== null || !tables.main || !tables.data;
    }

    /* Where each table goes in the worker's files: beside each other, the
     * data table in a folder of its own when its name is the main table's
     * and its bytes may differ. */
    function placeFiles() {
        const main = tables.main, data = tables.data;
        const files = [main.dbf, ...main.companions].map((file) => ({ path: file.name, file }));
        let dataDir = '';
        if (data.dbf.name === main.dbf.name && data.dbf !== main.dbf &&
            !(data.dbf.size === main.dbf.size && data.dbf.lastModified === main.dbf.lastModified)) dataDir = 'data/';
        for (const file of [data.dbf, ...data.companions])
            if (dataDir || !files.some((f) => f.path === file.name)) files.push({ path: dataDir + file.name, file });
        return { files, mainName: main.dbf.name, dataName: dataDir + data.dbf.name };
    }

    function outputStem() {
        const name = $('output-name').value.trim();
        return extension(name) === '.dbf' ? stem(name) : name;
    }

    /* The options as the command line spells them. */
    function optionWords() {
        const words = [];
        if ($('opt-verbatim').checked) words.push('--verbatim');
        if ($('opt-ignore-case').checked) words.push('--ignore-case');
        if ($('opt-numeric-keys').checked) words.push('--numeric-keys');
        const fields = $('opt-fields').value.trim();
        if (fields) words.push('--fields=' + fields);
        const prefix = $('opt-prefix').value;
        if (prefix) words.push('--prefix=' + prefix);
        if ($('opt-unique-names').checked) words.push('--unique-names');
        for (const o of LAYER_OPTIONS) {
            const control = $(o.id);
            if (!control) continue;
            if (o.value) {
                if (control.value.trim()) words.push(o.flag + '=' + control.value.trim());
            } else if (control.checked) words.push(o.flag);
        }
        return words;
    }

    /* The output's size at most, from the headers: every main record with
     * the data fields it gets, once (with every match, the records a key
     * repeats come on top). */
    function largestOutput() {
        const main = tables.main.header, data = tables.data.header;
        const fields = $('opt-fields').value.trim();
        let added = data.fields.reduce((n, f) => n + f.width, 0);
        let count = data.fields.length;
        if (fields) {
            const names = fields.split(',').map((s) => s.trim().toUpperCase());
            const chosen = data.fields.filter((f) => names.includes(f.name.toUpperCase()));
            added = chosen.reduce((n, f) => n + f.width, 0);
            count = chosen.length;
        }
        return 33 + 32 * (main.fields.length + count) + main.records * (main.recordLength + added) + 1;
    }

    function quote(word) {
        return /^[A-Za-z0-9_.,=\/:+-]+$/.test(word) ? word : "'" + word.replace(/'/g, "'\\''") + "'";
    }

    function showMessage(lines) {
        const box = $('message');
        box.textContent = lines.join('\n');
        box.hidden = lines.length === 0;
    }

    function clearResults() {
        for (const url of links) URL.revokeObjectURL(url);
        links = [];
        $('downloads').innerHTML = '';
        $('report').textContent = '';
        $('results').hidden = true;
        showMessage([]);
    }

    function addDownload(name, blob) {
        const url = URL.createObjectURL(blob);
        links.push(url);
        const li = document.createElement('li');
        const a = document.createElement('a');
        a.href = url;
        a.download = name;
        a.textContent = name;
        const size = document.createElement('span');
        size.className = 'size';
        size.textContent = ' (' + blob.size.toLocaleString('en') + ' bytes)';
        li.append(a, size);
        $('downloads').append(li);
    }

    function finish(text) {
        worker = null;
        spare = spare || newWorker();
        if (stopUrl) URL.revokeObjectURL(stopUrl);
        stopUrl = null;
        $('cancel').disabled = true;
        $('status').textContent = text;
        updateJoin();
    }

    function join() {
        if (worker || !tables.main || !tables.data) return;
        clearResults();
        const out = outputStem();
        if (!out || /[\/\\]/.test(out)) {
            showMessage(['The output name is a file name without folders, such as joined.']);
            return;
        }
        const largest = largestOutput();
        const shapes = tables.main.companions.find((f) => extension(f.name) === '.shp');
        if ($('opt-with-shapes') && $('opt-with-shapes').checked && shapes && shapes.size > OUTPUT_LIMIT) {
            showMessage(['The shapes of ' + tables.main.dbf.name + ' take ' + (shapes.size / 2 ** 30).toFixed(1) +
                ' GiB, and a browser hands out files of 2 GiB at most: join these tables with the command-line tool.']);
            return;
        }
        if (largest > OUTPUT_LIMIT) {
            showMessage(['The joined table would take up to ' + (largest / 2 ** 30).toFixed(1) +
                ' GiB, and a browser hands out files of 2 GiB at most: copy fewer fields (Fields to copy), ' +
                'or join these tables with the command-line tool.']);
            return;
        }
        const placed = placeFiles();
        const words = optionWords();
        const args = [...words, '--report', '--progress', '--',
            $('main-key').value, $('data-key').value, placed.mainName, placed.dataName, out];
        const outputs = [];
        for (const e of ['.dbf', '.cpg', ...SHAPE_EXTENSIONS]) outputs.push(out + e);
        const unmatched = $('opt-unmatched') && $('opt-unmatched').value.trim();
        if (unmatched) for (const e of ['.dbf', '.cpg', ...SHAPE_EXTENSIONS]) outputs.push(stem(unmatched) + e);
        $('command').textContent = 'tabweld ' + args.map(quote).join(' ');
        $('command').dataset.args = JSON.stringify(args);
        $('progress').value = 0;
        $('status').textContent = 'Reading the tables\u2026';
        const started = performance.now();
        worker = takeWorker();
        $('cancel').disabled = false;
        updateJoin();
        const mine = worker;
        worker.onmessage = (event) => {
            if (worker !== mine) return;
            const m = event.data;
            if (m.started) $('status').textContent = 'Joining\u2026';
            if (m.progress !== undefined) {
                $('progress').value = m.progress;
                $('status').textContent = 'Joining\u2026 ' + m.progress + ' %';
            }
            if (!m.done) return;
            mine.terminate();
            const seconds = ((performance.now() - started) / 1000).toFixed(2);
            if (m.status !== 0) {
                showMessage(m.stderr.length ? m.stderr : ['tabweld: the join failed (status ' + m.status + ').']);
                $('progress').value = 0;
                finish('Failed.');
                return;
            }
            showMessage(m.stderr);
            for (const f of m.files) addDownload(f.name, f.blob);
            const report = m.stdout.join('\n') + (m.stdout.length ? '\n' : '');
            if (report) addDownload(out + '-report.txt', new Blob([report], { type: 'text/plain' }));
            $('report').textContent = report;
            $('results').hidden = false;
            $('progress').value = 100;
            finish('Done in ' + seconds + ' s.');
        };
        worker.onerror = (event) => {
            if (worker !== mine) return;
            mine.terminate();
            showMessage(['tabweld: the join stopped in the browser: ' + (event.message || 'an error')]);
            finish('Failed.');
        };
        stopUrl = URL.createObjectURL(new Blob(['go on']));
        const sent = [...words, '--report', '--progress', '--stop-on-eof', ...args.slice(words.length + 2)];
        worker.postMessage({ args: sent, files: placed.files, outputs, stopUrl, reserve: { name: out + '.dbf', bytes: largest } });
    }

    /* The join stops at its next look at stopUrl; ending the worker also
     * stops one that cannot look. */
    function cancel() {
        if (!worker) return;
        URL.revokeObjectURL(stopUrl);
        stopUrl = null;
        worker.terminate();
        $('progress').value = 0;
        finish('Cancelled: nothing was written.');
    }

    /* The options the tool names in its --help, beyond those the page always has. */
    function offerToolOptions() {
        const w = newWorker();
        w.onmessage = (event) => {
            if (!event.data.done) return;
            w.terminate();
            const help = event.data.stdout.join('\n') + '\n' + event.data.stderr.join('\n');
            const box = $('layer-options');
            for (const o of LAYER_OPTIONS) {
                if (!new RegExp('(^|\\s)' + o.flag + '(\\W|$)', 'm').test(help)) continue;
                const div = document.createElement('div');
                div.className = o.value ? 'option text' : 'option';
                const input = document.createElement('input');
                input.id = o.id;
                input.type = o.value ? 'text' : 'checkbox';
                if (o.value) input.placeholder = o.value;
                const label = document.createElement('label');
                label.htmlFor = o.id;
                label.textContent = o.label;
                if (o.value) div.append(label, input); else div.append(input, label);
                box.append(div);
                box.hidden = false;
            }
            spare = spare || newWorker();
            document.body.dataset.ready = 'true';
        };
        w.onerror = () => {
            spare = spare || newWorker();
            document.body.dataset.ready = 'true';
        };
        w.postMessage({ args: ['--help'], files: [], outputs: [] });
    }

    /* Files dropped on a table's box, or elsewhere on the page: to the main
     * table while it has none or when they hold shapes, else to the data table. */
    function dropTarget(event, files) {
        for (const which of ['main', 'data'])
            if ($(which + '-box').contains(event.target)) return which;
        if (!tables.main || files.some((f) => SHAPE_EXTENSIONS.includes(extension(f.name)))) return 'main';
        return 'data';
    }

    document.addEventListener('dragover', (event) => {
        event.preventDefault();
        for (const which of ['main', 'data'])
            $(which + '-box').classList.toggle('drop', $(which + '-box').contains(event.target));
    });
    document.addEventListener('dragleave', () => {
        for (const which of ['main', 'data']) $(which + '-box').classList.remove('drop');
    });
    document.addEventListener('drop', (event) => {
        event.preventDefault();
        for (const which of ['main', 'data']) $(which + '-box').classList.remove('drop');
        const files = Array.from(event.dataTransfer.files);
        if (files.length === 0) return;
        const which = dropTarget(event, files);
        $(which + '-files').value = '';
        chooseTable(which, files);
    });

    $('main-files').addEventListener('change', (e) => chooseTable('main', e.target.files));
    $('data-files').addEventListener('change', (e) => chooseTable('data', e.target.files));
    $('join-form').addEventListener('submit', (e) => { e.preventDefault(); join(); });
    $('cancel').addEventListener('click', cancel);
    updateJoin();
    offerToolOptions();
})();
