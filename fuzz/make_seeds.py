#!/usr/bin/env python3
"""Writes the seed corpora: the same shapes of input that the unit tests use as fixtures."""
import io
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


ENTRY = ('{"hostMinVersion":"23.0.0","name":"Sample Tools","path":"$localPlugins/External/a1b2c3d4_1.2.0",'
         '"pluginId":"a1b2c3d4","status":"enabled","type":"uxp","versionString":"1.2.0"}')
registry = {
    "empty_list": '{"plugins":[]}',
    "one_entry": '{"plugins":[' + ENTRY + ']}',
    "unknown_members": '{"plugins":[' + ENTRY[:-1] + ',"extra":[1,{"a":null}]}],"other":true}',
    "defaults": '{"plugins":[{"hostMinVersion":"","name":"n","path":"p","pluginId":"i","versionString":"v",'
                '"status":null}]}',
    "escapes": '{"plugins":[{"hostMinVersion":"\\"\\\\\\b\\t\\n\\f\\r\\u0001","name":"Gr\u00fc\u00dfe \U0001F600",'
               '"path":"$localPlugins\\\\External\\\\x_1","pluginId":"x","versionString":"1"}]}',
    "bom": "\ufeff" + '{"plugins":[]}',
    "wrong_type": '{"plugins":[{"hostMinVersion":1}]}',
    "array_top": "[]",
}
for name, text in registry.items():
    put("registry", name, text)

manifest = '{"hostMinVersion":"23.0.0","name":"Sample","pluginId":"a1b2","versionString":"1.0.0",' \
           '"url":"https://127.0.0.1/p.ccx"}'
sha = '"sha256":"' + "ab" * 32 + '"'
manifests = {
    "plain": b"\x00" + manifest.encode(),
    "utf8": b"\x02" + manifest.replace("Sample", "Gr\u00fc\u00dfe").encode(),
    "latin1": b"\x01" + manifest.replace("Sample", "Gr\u00fc\u00dfe").encode("latin-1"),
    "ascii": b"\x03" + manifest.encode(),
    "sha": b"\x02" + (manifest[:-1] + "," + sha + "}").encode(),
    "number_version": b"\x00" + manifest.replace('"1.0.0"', "1").encode(),
    "html": b"\x00<html><body>Not Found</body></html>",
    "nested": b"\x00" + b"[" * 200 + b"]" * 200,
}
for name, data in manifests.items():
    put("manifest", name, data)


def archive(files, **kw):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", **kw) as zf:
        for name, data, attrs in files:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED if data else zipfile.ZIP_STORED
            if attrs is not None:
                info.create_system = 3
                info.external_attr = attrs << 16
            zf.writestr(info, data)
    return buf.getvalue()


zips = {
    "plugin": archive([("manifest.json", b'{"id":"x"}', 0o100644), ("icons/", b"", 0o040755),
                       ("icons/a.png", b"\x89PNG" + bytes(100), 0o100644), ("a/b/c.txt", b"c" * 300, None)]),
    "backslash": archive([("docs\\readme.txt", b"read me", None)]),
    "symlink": archive([("link", b"target", 0o120777), ("file.txt", b"x", 0o100644)]),
    "traversal": archive([("ok.txt", b"ok", None), ("../x", b"evil", None)]),
    "absolute": archive([("/x", b"evil", None)]),
    "drive": archive([("C:x", b"evil", None)]),
    "duplicates": archive([("d.txt", b"first", None), ("d.txt", b"second", None)]),
    "empty_entry": archive([("empty.txt", b"", None)]),
    "empty_archive": archive([]),
}
for name, data in zips.items():
    put("zip", name, data)
put("zip", "html", b"<html><body>Not Found</body></html>")
good = zips["plugin"]
put("zip", "truncated_half", good[: len(good) // 2])
put("zip", "bad_local_signature", b"XX" + good[2:])


# Streamed shapes whose local headers differ from the central directory as the format allows.
class Unseekable(io.RawIOBase):
    """A pipe as zipfile sees it: it cannot tell or seek, so every entry gets a data descriptor."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def streamed(files, method, zip64):
    out = Unseekable()
    with zipfile.ZipFile(out, "w") as zf:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = method
            if name.endswith("/"):
                zf.writestr(info, b"")
                continue
            with zf.open(info, "w", force_zip64=zip64) as entry:
                entry.write(data)
    return bytes(out.data)


nested = [("a/", b""), ("a/b/", b""), ("a/b/c.txt", b"nested " * 20), ("manifest.json", b'{"id":"x"}'),
          ("a/empty.txt", b"")]
# Stored, streamed with data descriptors, ZIP64 local extra fields, nested folders.
put("zip", "zip64_nested_stored_streamed", streamed(nested, zipfile.ZIP_STORED, True))
put("zip", "deflated_streamed", streamed(nested, zipfile.ZIP_DEFLATED, False))


# The same small tree packed by the real tools that are installed (Info-ZIP through a pipe and
# with -fz, bsdtar, 7-Zip); a missing tool leaves its seed as it is.
def tool_seeds():
    import shutil
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tree:
        for name, data in nested:
            path = os.path.join(tree, name)
            if name.endswith("/"):
                os.makedirs(path, exist_ok=True)
            else:
                with open(path, "wb") as f:
                    f.write(data)
        for folder, _, files in os.walk(tree):
            for path in [folder] + [os.path.join(folder, name) for name in files]:
                os.utime(path, (1767225600, 1767225600))
        env = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
        tools = {
            "infozip_pipe": (["zip", "-qrX", "-", "."], True),
            "infozip_fz": (["zip", "-qrX", "-fz", "{out}", "."], False),
            "bsdtar": (["bsdtar", "--format", "zip", "-cf", "{out}", "."], False),
            "sevenzip": (["7zz", "a", "-tzip", "-bso0", "-bsp0", "{out}", "."], False),
        }
        for seed, (command, pipe) in tools.items():
            if shutil.which(command[0]) is None:
                continue
            out = os.path.join(tempfile.gettempdir(), "velmar-seed-" + seed + ".zip")
            if os.path.exists(out):
                os.remove(out)
            run = [out if part == "{out}" else part for part in command]
            result = subprocess.run(run, cwd=tree, env=env, check=True, stdout=subprocess.PIPE)
            put("zip", seed, result.stdout if pipe else open(out, "rb").read())


tool_seeds()

# The local header check alone starts from the same archives.
zip_seeds = os.path.join(HERE, "corpus", "zip")
for name in sorted(os.listdir(zip_seeds)):
    with open(os.path.join(zip_seeds, name), "rb") as f:
        put("ziplocal", name, f.read())
