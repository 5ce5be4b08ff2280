/*
 * worker.js - runs one tabweld command in a worker of the page: the tables
 * go into the in-memory file system, the tool runs there as it runs on the
 * command line, and its outputs, standard output and messages go back to
 * the page. The tool is made ready as the worker starts, before the page
 * sends the command; a worker runs one command and is then ended.
 *
 * The page sends {args, files: [{path, file}], outputs: [name], reserve:
 * {name, bytes}, stopUrl} and receives {progress: N} while the join goes,
 * then {done: true, status, stdout, stderr, files: [{name, blob}]}.
 */
'use strict';

if (typeof createTabweld === 'undefined') importScripts('tabweld.js');

/* The command's standard output and error, and its look at Cancel. */
const run = { stdout: [], stderr: [], stopAsked: null };

const ready = createTabweld({
    print: function (line) { run.stdout.push(line); },
    printErr: function (line) {
        const m = /^progress (\d+)$/.exec(line);
        if (m) self.postMessage({ progress: Number(m[1]) });
        else run.stderr.push(line);
    },
    stopAsked: function () { return run.stopAsked ? run.stopAsked() : 0; },
});

/* The page's Cancel, seen from inside the running join: the page revokes
 * the address stopUrl, and a request for it then fails. Where such a
 * request fails from the start (a page opened from disk, a policy that
 * forbids it), there is nothing to look at: the page ends the worker. */
function stopLook(stopUrl) {
    if (!stopUrl) return null;
    const asked = function () {
        try {
            const request = new XMLHttpRequest();
            request.open('GET', stopUrl, false);
            request.send();
            return request.status === 200 ? 0 : 1;
        } catch (e) {
            return 1;
        }
    };
    return asked() === 0 ? asked : null;
}

/* An in-memory file grows by an eighth at a time, each time copied whole:
 * the output the page expects gets the room it will take at once, and any
 * other file doubles. */
function reserveRoom(FS, reserve) {
    const MEMFS = FS.filesystems.MEMFS;
    const expand = MEMFS.expandFileStorage;
    MEMFS.expandFileStorage = function (node, capacity) {
        const before = node.contents ? node.contents.length : 0;
        if (reserve && node.name === reserve.name && capacity <= reserve.bytes) capacity = reserve.bytes;
        else capacity = Math.max(capacity, before * 2);
        return expand.call(this, node, capacity);
    };
}

/* A file's bytes, taken out of the file system. */
function takeFile(FS, path) {
    const node = FS.lookupPath(path).node;
    const contents = node.contents || new Uint8Array(0);
    const bytes = contents.length === node.usedBytes ? contents : contents.subarray(0, node.usedBytes);
    FS.unlink(path);
    return bytes;
}

self.onmessage = async function (event) {
    const job = event.data;
    try {
        run.stopAsked = stopLook(job.stopUrl);
        const tool = await ready;
        const FS = tool.FS;
        reserveRoom(FS, job.reserve);
        FS.mkdir('/join');
        for (const { path, file } of job.files) {
            const parts = path.split('/');
            for (let i = 1; i < parts.length; i++) {
                const dir = '/join/' + parts.slice(0, i).join('/');
                if (!FS.analyzePath(dir).exists) FS.mkdir(dir);
            }
            FS.writeFile('/join/' + path, new Uint8Array(await file.arrayBuffer()), { canOwn: true });
        }
        FS.chdir('/join');
        self.postMessage({ started: true });
        let status;
        try {
            status = tool.callMain(job.args);
        } catch (e) {
            if (e && e.name === 'ExitStatus') status = e.status;
            else throw e;
        }
        /* Each output as a Blob made here, so that the page's thread copies nothing. */
        const files = [];
        for (const name of job.outputs)
            if (FS.analyzePath('/join/' + name).exists) files.push({ name: name, blob: new Blob([takeFile(FS, '/join/' + name)]) });
        self.postMessage({ done: true, status: status, stdout: run.stdout, stderr: run.stderr, files: files });
    } catch (e) {
        const text = e && e.message ? e.message : String(e);
        const memory = /memory|allocation|Array buffer/i.test(text);
        run.stderr.push(memory ? 'tabweld: the browser could not give the join the memory it needs (' + text + ')'
                               : 'tabweld: the join stopped in the browser: ' + text);
        self.postMessage({ done: true, status: 1, stdout: run.stdout, stderr: run.stderr, files: [] });
    }
};
