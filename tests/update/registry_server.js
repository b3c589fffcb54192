// A local HTTPS registry for the self-update tests. It answers from
// routes.json in its folder, read afresh for every request, and logs each
// request to requests.log. Usage: node registry_server.js <folder> <cert> <key>
// Prints "PORT <n>" once it listens on 127.0.0.1.
//
// A route: { "status": 200, "body": "text" | "base64": "...",
//            "noLength": true,          // chunked, no Content-Length
//            "chunks": 4, "delayMs": 50, // the body in pieces with pauses
//            "breakAfter": 10,          // announce all, send this many bytes, cut
//            "location": "https://...", // with a 3xx status
//            "hold": "head" | n,        // stall before the head, or after n bytes
//            "releaseFile": "name",     // a held response goes on once this file
//                                       // exists in the folder (else never)
//            "endless": true            // chunked, an end-less body
//          }
'use strict';
const https = require('https');
const fs = require('fs');
const path = require('path');

const [dir, cert, key] = process.argv.slice(2);
const routesFile = path.join(dir, 'routes.json');
const logFile = path.join(dir, 'requests.log');

function routes() {
	try {
		return JSON.parse(fs.readFileSync(routesFile, 'utf8'));
	} catch {
		return {};
	}
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, async (req, res) => {
	const url = new URL(req.url, 'https://x');
	fs.appendFileSync(
		logFile,
		JSON.stringify({
			path: url.pathname,
			host: req.headers.host || '',
			authorization: req.headers.authorization || null,
			accept: req.headers.accept || null
		}) + '\n'
	);
	const route = routes()[url.pathname];
	if (!route) {
		res.writeHead(404);
		res.end('not here');
		return;
	}
	const gone = () => res.destroyed || req.socket.destroyed;
	// Holds the response until the release file appears or the client goes.
	const hold = async () => {
		for (;;) {
			if (gone()) return false;
			if (route.releaseFile && fs.existsSync(path.join(dir, route.releaseFile))) return true;
			await sleep(20);
		}
	};
	if (route.hold === 'head' && !(await hold())) return;
	if (route.endless) {
		res.writeHead(route.status ?? 200, { 'Content-Type': 'application/json' });
		const piece = Buffer.alloc(64 * 1024, 0x20);
		res.write('{"version":"');
		while (!gone()) {
			if (!res.write(piece)) await new Promise((r) => res.once('drain', r).once('close', r));
		}
		return;
	}
	const body = route.base64 !== undefined ? Buffer.from(route.base64, 'base64') : Buffer.from(route.body ?? '');
	const headers = {};
	if (route.location) headers.Location = route.location;
	if (!route.noLength) headers['Content-Length'] = String(body.length);
	res.writeHead(route.status ?? 200, headers);
	if (typeof route.hold === 'number') {
		res.write(body.subarray(0, route.hold));
		if (!(await hold())) return;
		res.end(body.subarray(route.hold));
		return;
	}
	if (route.breakAfter !== undefined) {
		res.write(body.subarray(0, route.breakAfter));
		await sleep(50);
		req.socket.destroy();
		return;
	}
	const pieces = Math.max(1, route.chunks ?? 1);
	const size = Math.ceil(body.length / pieces);
	for (let i = 0; i < pieces; i++) {
		const part = body.subarray(i * size, (i + 1) * size);
		if (part.length) res.write(part);
		if (route.delayMs && i + 1 < pieces) await sleep(route.delayMs);
	}
	res.end();
});

server.listen(0, '127.0.0.1', () => {
	process.stdout.write(`PORT ${server.address().port}\n`);
});
