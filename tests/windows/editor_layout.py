"""Reads editor snapshots and compares the Windows frame's layout with the Linux frame's.

A small PNG reader of its own (chunk CRCs, IHDR, zlib, the five row filters), so that the
files GDI+ wrote are checked by code that shares nothing with either writer. Text is drawn
with other fonts on each side, so text is compared only by where its ink begins and ends.

usage: editor_layout.py check PNG                  the file is a valid 1160 x 740 PNG
       editor_layout.py compare LINUX WINDOWS SETTINGS   same layout; SETTINGS as key=value,...
"""
import struct
import sys
import zlib

WIDTH, HEIGHT = 1160, 740


class Image:
    def __init__(self, width, height, channels, rows):
        self.width, self.height, self.channels, self.rows = width, height, channels, rows

    def rgb(self, x, y):
        row, at = self.rows[y], x * self.channels
        return row[at], row[at + 1], row[at + 2]


def read_png(path):
    data = open(path, 'rb').read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError(f'{path}: no PNG signature')
    pos, ihdr, idat, ended = 8, None, [], False
    while pos + 12 <= len(data):
        (length,) = struct.unpack('>I', data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        if length > len(data) - pos - 12:
            raise ValueError(f'{path}: chunk {kind!r} runs past the end of the file')
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise ValueError(f'{path}: bad CRC in chunk {kind!r}')
        if kind == b'IHDR':
            ihdr = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat.append(body)
        elif kind == b'IEND':
            ended = True
            break
        pos += 12 + length
    if ihdr is None or not idat or not ended:
        raise ValueError(f'{path}: IHDR, IDAT or IEND missing')
    width, height, depth, colour, _, _, interlace = ihdr
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise ValueError(f'{path}: depth {depth}, colour type {colour}, interlace {interlace} '
                         'is not 8-bit RGB or RGBA, non-interlaced')
    if not (0 < width <= 16384 and 0 < height <= 16384):
        raise ValueError(f'{path}: size {width} x {height}')
    raw = zlib.decompress(b''.join(idat))
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise ValueError(f'{path}: {len(raw)} bytes of pixel data for {width} x {height}')
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        c = channels
        if kind == 1:
            for i in range(c, stride):
                line[i] = (line[i] + line[i - c]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - c] if i >= c else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - c] if i >= c else 0
                b = prev[i]
                cc = prev[i - c] if i >= c else 0
                p = a + b - cc
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - cc)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else cc)
                line[i] = (line[i] + pred) & 0xFF
        elif kind != 0:
            raise ValueError(f'{path}: unknown filter {kind} in row {y}')
        rows.append(line)
        prev = line
    return Image(width, height, channels, rows)


def check(path):
    img = read_png(path)
    if (img.width, img.height) != (WIDTH, HEIGHT):
        sys.exit(f'{path}: {img.width} x {img.height}, expected {WIDTH} x {HEIGHT}')
    print(f'{path}: valid {img.width} x {img.height} PNG, {img.channels} channels')


# ---- layout -------------------------------------------------------------------------------

def diff(a, b):
    return max(abs(p - q) for p, q in zip(a, b))


def hex_rgb(h):
    return ((h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF)


CRIMSON, ROSE, DEEP_ROSE = 0xBE123C, 0xE11D48, 0x9F1239
UNTICKED = 0xFFF5F6


def first_change(img, x0, y0, dx, dy, steps, limit=40):
    """First step along a line where the colour leaves the starting pixel's by more than limit."""
    start = img.rgb(x0, y0)
    for i in range(1, steps):
        if diff(img.rgb(x0 + dx * i, y0 + dy * i), start) > limit:
            return i
    return None


def white_run(img, y, x0, x1):
    """Centre of the run of near-white pixels in row y between x0 and x1."""
    xs = [x for x in range(x0, x1) if min(img.rgb(x, y)) >= 248]
    return (xs[0] + xs[-1]) / 2 if xs else None


def ink_rows(img, box):
    """First and last row in the box whose pixels stand out from the box's top-left colour."""
    x0, y0, x1, y1 = box
    ground = img.rgb(x0, y0)
    rows = [y for y in range(y0, y1) if any(diff(img.rgb(x, y), ground) > 90 for x in range(x0, x1))]
    return (rows[0], rows[-1]) if rows else None


class Report:
    def __init__(self):
        self.failures, self.worst = [], {}

    def offset(self, kind, what, a, b, allowed):
        if a is None or b is None:
            self.failures.append(f'{what}: not found (Linux {a}, Windows {b})')
            return
        d = abs(a - b)
        self.worst[kind] = max(self.worst.get(kind, 0), d)
        if d > allowed:
            self.failures.append(f'{what}: Linux {a}, Windows {b} (more than {allowed} px apart)')

    def colour(self, what, a, b, allowed):
        d = diff(a, b)
        self.worst['colour'] = max(self.worst.get('colour', 0), d)
        if d > allowed:
            self.failures.append(f'{what}: Linux {a}, Windows {b} (channel difference {d})')


def compare(linux_path, windows_path, settings):
    lin, win = read_png(linux_path), read_png(windows_path)
    for img, name in ((lin, 'Linux'), (win, 'Windows')):
        if (img.width, img.height) != (WIDTH, HEIGHT):
            sys.exit(f'{name} snapshot is {img.width} x {img.height}')
    opts = dict(kv.split('=') for kv in settings.split(',') if kv)
    r = Report()

    # Panels, buttons and boxes: the colour inside, away from text, and where their edges are.
    fills = {
        'render button': (60, 518), 'render button middle': (1000, 518),
        'mastering core panel': (1021, 86), 'audition button': (722, 600),
        'stop button': (878, 600), 'folder button': (1003, 612),
        'epochs box': (293, 95), 'render window box': (614, 95),
        'track A box': (600, 252), 'browse button A': (1047, 252),
        'background': (600, 730), 'slider track': (884, 123 + 3),
    }
    for what, (x, y) in fills.items():
        r.colour(what, lin.rgb(x, y), win.rgb(x, y), 14)
    edges = {
        # (start x, y, step x, step y, steps): scan from outside into the shape.
        'render button left edge': (10, 518, 1, 0, 40),
        'render button top edge': (150, 488, 0, 1, 20),
        'render button bottom edge': (150, 548, 0, -1, 20),
        'browse button A left edge': (1036, 252, 1, 0, 20),
        'browse button A right edge': (1130, 252, -1, 0, 20),
        'track A box top edge': (600, 232, 0, 1, 15),
        'stop button left edge': (867, 599, 1, 0, 20),
        'folder button right edge': (1140, 599, -1, 0, 20),
        'mastering core panel top edge': (1100, 68, 0, 1, 15),
        'epochs box left edge': (282, 87, 1, 0, 15),
        'divider under the header': (20 + 300, 44, 0, 1, 8),
        'divider under section I': (500, 150, 0, 1, 8),
        'header logo left edge': (14, 25, 1, 0, 20),
    }
    for what, (x, y, dx, dy, n) in edges.items():
        limit = 6 if 'divider' in what else 25
        r.offset('edge', what, first_change(lin, x, y, dx, dy, n, limit),
                 first_change(win, x, y, dx, dy, n, limit), 1)

    # Slider knobs: the white knob's centre along the knob row.
    for name, y, x0, width in (('TrivaneBlend', 85, 800, 96), ('Track1Gain', 123, 622, 84),
                               ('Track2Gain', 123, 807, 84), ('Layer3Gain', 123, 1025, 84)):
        a, b = white_run(lin, y + 3, x0, x0 + width), white_run(win, y + 3, x0, x0 + width)
        r.offset('knob', f'{name} knob centre', a, b, 1)
        v = float(opts.get(name, 0.5))
        expected = (width - 14) * v + x0 + 6.5
        r.offset('knob', f'{name} knob at its value on Windows', b, expected, 1.5)

    # Check boxes: ticked ones are filled with their accent, unticked ones are pale.
    boxes = (('AutoRMS', 24, 118, CRIMSON), ('Unchained', 36, 370, CRIMSON),
             ('CalmIntro', 36, 393, ROSE), ('ZeroPitch', 36, 416, DEEP_ROSE),
             ('StripVocal', 36, 439, CRIMSON), ('Relay10s', 36, 462, ROSE))
    defaults = {'AutoRMS': 1, 'Unchained': 1, 'CalmIntro': 1, 'ZeroPitch': 1, 'StripVocal': 0,
                'Relay10s': 1}
    for name, x, y, accent in boxes:
        ticked = float(opts.get(name, defaults[name])) > 0.5
        want = hex_rgb(accent if ticked else UNTICKED)
        for img, side in ((lin, 'Linux'), (win, 'Windows')):
            got = img.rgb(x + 12, y + 12)
            if diff(got, want) > 6:
                r.failures.append(f'{name} box on {side}: {got}, expected {want} '
                                  f'({"ticked" if ticked else "unticked"})')
            mark = img.rgb(x + 4, y + 9)
            if ticked and min(mark) < 180:
                r.failures.append(f'{name} box on {side}: no check mark ({mark})')
        r.colour(f'{name} box', lin.rgb(x + 12, y + 12), win.rgb(x + 12, y + 12), 6)

    # Text: rows where ink begins and ends in small boxes around known texts.
    texts = {
        'title': (140, 8, 400, 36), 'heading I': (24, 54, 300, 74),
        'epochs label': (24, 78, 200, 96), 'epochs number': (300, 77, 352, 97),
        'blend read-out': (826, 62, 870, 78), 'gain read-out A': (640, 101, 690, 117),
        'loudness label': (49, 114, 300, 134), 'heading II': (24, 164, 300, 184),
        'note line': (24, 186, 300, 206), 'row A label': (24, 241, 200, 262),
        'row A text': (396, 242, 600, 262), 'browse caption A': (1052, 242, 1110, 261),
        'switch 1 label': (61, 367, 300, 388), 'render caption': (310, 505, 700, 532),
        'heading III': (24, 562, 300, 582), 'status line': (24, 589, 300, 610),
        'audition caption': (736, 590, 840, 608), 'console line 1': (28, 624, 300, 640),
    }
    for what, box in texts.items():
        a, b = ink_rows(lin, box), ink_rows(win, box)
        if a is None or b is None:
            r.failures.append(f'{what}: no ink (Linux {a}, Windows {b})')
            continue
        r.offset('text top', f'{what} ink top', a[0], b[0], 3)
        r.offset('text bottom', f'{what} ink bottom', a[1], b[1], 3)

    summary = ', '.join(f'{k} {v:g}' for k, v in sorted(r.worst.items()))
    print(f'{settings or "defaults"}: largest differences: {summary}')
    if r.failures:
        sys.exit('layout differs:\n  ' + '\n  '.join(r.failures))


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == 'check':
        check(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == 'compare':
        compare(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)
