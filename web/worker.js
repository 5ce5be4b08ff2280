/*
 * worker.js - runs one tabweld command in a worker of the page: the tables
 * go into the in-memory file system, the tool runs there as it runs on the
 * command line, and its outputs, standard output and messages go back to
 * the page. A worker runs one command and is then ended; the page stops a
 * join by ending its worker.
 *
 * The page sends {args, files: [{path, file}], outputs: [path], stopUrl} and
 * receives {progress: N} while the join goes, then {done: true, status,
 * stdout, stderr, files: [{name, bytes}]}.
 */
'use strict';

if (typeof createTabweld === 'undefined') importScripts('tabweld.js');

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

self.onmessage = async function (event) {
    const job = event.data;
    const stdout = [];
    const stderr = [];
    try {
        const stopAsked = stopLook(job.stopUrl);
        const tool = await createTabweld({
            stopAsked: stopAsked,
            print: function (line) { stdout.push(line); },
            printErr: function (line) {
                const m = /^progress (\d+)$/.exec(line);
                if (m) self.postMessage({ progress: Number(m[1]) });
                else stderr.push(line);
            },
        });
        const FS = tool.FS;
        FS.mkdir('/join');
        for (const { path, file } of job.files) {
            const parts = path.split('/');
            for (let i = 1; i < parts.length; i++) {
                const dir = '/join/' + parts.slice(0, i).join('/');
                if (!FS.analyzePath(dir).exists) FS.mkdir(dir);
            }
            const bytes = new Uint8Array(await file.arrayBuffer());
            FS.writeFile('/join/' + path, bytes, { canOwn: true });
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
        const files = [];
        const transfer = [];
        for (const name of job.outputs) {
            const path = '/join/' + name;
            if (!FS.analyzePath(path).exists) continue;
            const bytes = FS.readFile(path);
            FS.unlink(path);
            files.push({ name: name, bytes: bytes });
            transfer.push(bytes.buffer);
        }
        self.postMessage({ done: true, status: status, stdout: stdout, stderr: stderr, files: files }, transfer);
    } catch (e) {
        const text = e && e.message ? e.message : String(e);
        const memory = /memory|allocation|Array buffer/i.test(text);
        stderr.push(memory ? 'tabweld: the browser could not give the join the memory it needs (' + text + ')'
                           : 'tabweld: the join stopped in the browser: ' + text);
        self.postMessage({ done: true, status: 1, stdout: stdout, stderr: stderr, files: [] });
    }
};
