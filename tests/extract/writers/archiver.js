// Packs the current folder with the archiver package from the npm registry, as Node build
// pipelines do, streaming the archive to standard output (every entry with a data descriptor).
// usage: node archiver.js [--stored] [--zip64]   (NODE_PATH must lead to archiver)
'use strict';
const archiver = require('archiver');

const flags = new Set(process.argv.slice(2));
const archive = archiver('zip', {
    store: flags.has('--stored'),
    forceZip64: flags.has('--zip64'),
    zlib: { level: 9 },
});
archive.on('warning', (error) => {
    throw error;
});
archive.on('error', (error) => {
    throw error;
});
archive.pipe(process.stdout);
archive.directory('.', false);
archive.finalize();
