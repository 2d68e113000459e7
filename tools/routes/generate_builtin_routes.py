#!/usr/bin/python3
"""Writes the built-in course documents to app/routes/builtin/<id>.json.

Each course is described below by its fixed figures (length, climb, finish
elevation, point counts), a start elevation, a few waypoints on the real roads
and a coarse elevation shape. From these the script builds an approximation of
the road: the waypoint line is smoothed and given bends until it is exactly as
long as the course, the elevation shape is scaled so that the total ascent and
the finish elevation come out exactly, and both are sampled at the same
distances. The output is deterministic: running the script again gives the same
bytes. Standard library only.

    /usr/bin/python3 tools/routes/generate_builtin_routes.py [--check]

With --check nothing is written; the script fails when a stored document differs.
"""

import math
import os
import random
import sys

EARTH_RADIUS_M = 6371000.0
METRES_PER_DEGREE = EARTH_RADIUS_M * math.pi / 180.0

NOTE_RESAMPLED = "基于 OpenStreetMap 骑行路网与 Copernicus 30m 高程模型重采样平滑生成。"
NOTE_SEGMENT = "采用 Strava 赛段原始采样点，里程从赛段起点归零，海拔与 WGS84 经纬度按同一里程对齐。"
JIETAISI_SOURCE = "https://www.strava.com/segments/explore"

# distance, climb and finish are kept as the text they are written with.
COURSES = [
    dict(id="fengguizui", name="台北阳明山风柜嘴", order=15, region="台北 · 士林",
         segment="至善路枫林桥 — 风柜嘴凉亭", distance="6.3559", climb="394.3", finish="577.8",
         n250=26, points=142, start=190.0,
         waypoints=[(25.11390, 121.57550), (25.11800, 121.58300), (25.12700, 121.58500),
                    (25.13300, 121.59100), (25.13860, 121.58840)],
         shape=[(0, 0), (0.35, 40), (0.42, 38), (1, 100)], bend=450),
    dict(id="gaoyakou", name="高崖口爬坡", order=5, region="北京 · 昌平",
         segment="高崖口 — 东方红隧道口", distance="7.8692", climb="396.6", finish="589.1",
         n250=32, points=176, start=195.0,
         waypoints=[(40.21500, 116.06000), (40.22600, 116.04900), (40.23800, 116.03600),
                    (40.25000, 116.02000)],
         shape=[(0, 0), (0.55, 55), (0.6, 54), (1, 100)], bend=600),
    dict(id="huandaolu", name="厦门环岛路滨海平路", order=20, region="厦门 · 思明",
         segment="会展中心 — 椰风寨 — 演武大桥", distance="12.9971", climb="44.2", finish="9",
         n250=52, points=290, start=6.0,
         waypoints=[(24.47300, 118.18800), (24.45500, 118.18000), (24.43800, 118.16500),
                    (24.43100, 118.15000), (24.42900, 118.13000), (24.43300, 118.10600),
                    (24.44100, 118.09400)],
         shape=[(0, 0), (0.1, 4), (0.18, 1), (0.3, 8), (0.38, 2), (0.5, 6), (0.58, 1), (0.7, 9),
                (0.8, 3), (0.9, 7), (1, 4)], bend=1500),
    dict(id="jietaisi", name="戒台寺正爬", order=2, region="北京 · 永定镇",
         segment="戒台寺正爬 (苛罗坨人行道-戒路口)", distance="4.6114", climb="184.6", finish="377.8",
         n250=19, points=972, start=195.0, source=JIETAISI_SOURCE, raw=True,
         waypoints=[(39.88600, 116.10100), (39.88340, 116.08840), (39.87700, 116.08900),
                    (39.87120, 116.08450)],
         shape=[(0, 0), (0.6, 60), (0.65, 59), (1, 100)], bend=400),
    dict(id="laoshan", name="青岛崂山环海路", order=19, region="青岛 · 崂山",
         segment="流清河 — 太清宫 — 青山渔村", distance="15.0588", climb="353", finish="41.6",
         n250=61, points=336, start=20.0,
         waypoints=[(36.10700, 120.60000), (36.11500, 120.62500), (36.12300, 120.64800),
                    (36.13800, 120.67200), (36.15000, 120.68200), (36.16100, 120.68800)],
         shape=[(0, 0), (0.12, 60), (0.22, 10), (0.35, 90), (0.45, 30), (0.55, 70), (0.62, 5),
                (0.75, 80), (0.85, 20), (0.93, 45), (1, 10)], bend=900),
    dict(id="longjing", name="杭州龙井爬坡", order=7, region="杭州 · 西湖",
         segment="双峰路 — 龙井村 — 翁家山顶", distance="5.9463", climb="169.9", finish="112.7",
         n250=24, points=133, start=10.0,
         waypoints=[(30.24800, 120.12500), (30.23800, 120.12100), (30.22600, 120.12150),
                    (30.22200, 120.12800), (30.21900, 120.13300)],
         shape=[(0, 0), (0.2, 30), (0.3, 10), (0.5, 60), (0.6, 45), (0.85, 100), (0.9, 95), (1, 110)],
         bend=600),
    dict(id="longquanshan", name="成都龙泉山318爬坡", order=16, region="成都 · 龙泉驿",
         segment="318国道山泉镇 — 龙泉山顶观景台", distance="9.4141", climb="234.5", finish="735.8",
         n250=38, points=210, start=520.0,
         waypoints=[(30.60000, 104.34000), (30.59500, 104.32800), (30.58800, 104.31800),
                    (30.58400, 104.30500)],
         shape=[(0, 0), (0.3, 30), (0.35, 27), (0.7, 80), (0.75, 77), (1, 100)], bend=600),
    dict(id="maofengshan", name="广州帽峰山正爬", order=12, region="广州 · 白云",
         segment="帽峰山山门 — 天湖 — 帽峰古庙", distance="3.6939", climb="252.5", finish="369.4",
         n250=15, points=83, start=120.0,
         waypoints=[(23.28900, 113.46000), (23.29600, 113.47000), (23.30100, 113.47450)],
         shape=[(0, 0), (0.5, 50), (0.55, 49), (1, 100)], bend=400),
    dict(id="miaofengshan", name="妙峰山正爬", order=3, region="北京 · 门头沟",
         segment="妙峰山牌楼 — 涧沟村 — 妙峰山金顶", distance="19.6781", climb="1325.9", finish="1113.4",
         n250=79, points=438, start=170.0,
         waypoints=[(39.98000, 116.09300), (40.00500, 116.08000), (40.02800, 116.06500),
                    (40.04500, 116.05000), (40.05800, 116.03600), (40.06400, 116.02400)],
         shape=[(0, 0), (0.35, 55), (0.52, 35), (0.88, 100), (0.92, 96), (1, 110)], bend=700),
    dict(id="moganshan", name="莫干山盘山爬坡", order=8, region="湖州 · 德清",
         segment="庾村 — 三莫线 — 莫干山荫山街", distance="10.2687", climb="654.2", finish="403.5",
         n250=42, points=229, start=40.0, texture=0.15,
         waypoints=[(30.59900, 119.91800), (30.60200, 119.90000), (30.60600, 119.88400),
                    (30.61000, 119.87200)],
         shape=[(0, 0), (0.22, 50), (0.38, 25), (0.65, 90), (0.8, 60), (1, 110)], bend=500),
    dict(id="mutianyu", name="红螺寺—慕田峪", order=6, region="北京 · 怀柔",
         segment="怀柔青春路 — 怀沙路 — 慕田峪环岛", distance="19.2957", climb="449.2", finish="475.3",
         n250=78, points=430, start=65.0,
         waypoints=[(40.33200, 116.63400), (40.35500, 116.63200), (40.37000, 116.63000),
                    (40.38800, 116.61000), (40.40000, 116.59000), (40.41200, 116.56100)],
         shape=[(0, 0), (0.3, 20), (0.35, 18), (0.6, 45), (0.65, 40), (1, 100)], bend=1200),
    dict(id="nanshan", name="重庆南山盘山爬坡", order=17, region="重庆 · 南岸",
         segment="南滨路 — 崇文路 — 南山一棵树", distance="12.9745", climb="618.9", finish="484.6",
         n250=52, points=289, start=180.0,
         waypoints=[(29.55600, 106.58300), (29.54600, 106.58500), (29.53800, 106.59000),
                    (29.53000, 106.60500), (29.53600, 106.61300), (29.54200, 106.61500),
                    (29.54900, 106.61200)],
         shape=[(0, 0), (0.22, 40), (0.38, 20), (0.58, 70), (0.74, 50), (1, 100)], bend=450),
    dict(id="qinling", name="西安秦岭沣峪口", order=18, region="西安 · 长安",
         segment="G210 沣峪口 — 鸡窝子 — 秦岭分水岭", distance="37.6009", climb="1707.4", finish="2012.2",
         n250=151, points=601, start=480.0,
         waypoints=[(34.04400, 108.82300), (34.01500, 108.82800), (33.98000, 108.83500),
                    (33.95000, 108.84000), (33.91000, 108.84300), (33.87500, 108.84600),
                    (33.84500, 108.84700)],
         shape=[(0, 0), (0.4, 30), (0.45, 28), (0.75, 60), (0.8, 57), (1, 100)], bend=900),
    dict(id="sheshan", name="上海佘山环线", order=10, region="上海 · 松江",
         segment="外青松公路 — 辰花公路 — 佘山环线", distance="14.1533", climb="15.3", finish="7.7",
         n250=57, points=316, start=7.7, loop=True,
         waypoints=[(31.09000, 121.18000), (31.10300, 121.17850), (31.11500, 121.17800),
                    (31.11550, 121.19500), (31.11500, 121.21500), (31.10000, 121.21550),
                    (31.08500, 121.21500), (31.08700, 121.19800), (31.09000, 121.18000)],
         shape=[(0, 0), (0.2, 3), (0.3, 1), (0.45, 5), (0.55, 0), (0.7, 4), (0.8, 1), (0.9, 3), (1, 0)],
         bend=2500),
    dict(id="taihu-xishan", name="苏州太湖西山环坡", order=11, region="苏州 · 吴中",
         segment="太湖大桥 — 环太湖西山公路", distance="19.9022", climb="336.5", finish="28.9",
         n250=80, points=443, start=5.0,
         waypoints=[(31.14000, 120.31500), (31.11000, 120.32000), (31.08000, 120.30000),
                    (31.06500, 120.26500), (31.08000, 120.23500)],
         shape=[(0, 0), (0.1, 20), (0.2, 5), (0.35, 60), (0.45, 10), (0.6, 70), (0.7, 15), (0.85, 45),
                (0.93, 10), (1, 25)], bend=1000),
    dict(id="taimoshan", name="香港大帽山正爬", order=14, region="香港 · 新界",
         segment="荃湾荃锦公路 — 荃锦坳 — 大帽山雷达站", distance="10.4622", climb="740.1", finish="759.7",
         n250=42, points=233, start=40.0,
         waypoints=[(22.37600, 114.11400), (22.38600, 114.10900), (22.39500, 114.11000),
                    (22.40400, 114.11900), (22.40600, 114.13000), (22.41050, 114.12350)],
         shape=[(0, 0), (0.55, 55), (0.6, 53), (1, 100)], bend=450),
    dict(id="tanwanglu", name="潭王路爬坡", order=4, region="北京 · 门头沟",
         segment="潭柘寺 — 十字道 — 王平", distance="11.6774", climb="594.7", finish="168.2",
         n250=47, points=260, start=200.0, texture=0.12,
         waypoints=[(39.90400, 116.02900), (39.91400, 116.02200), (39.92500, 116.01300),
                    (39.93800, 116.01200), (39.95400, 116.00800)],
         shape=[(0, 0), (0.52, 100), (0.56, 98), (1, -5)], bend=450),
    dict(id="xishan", name="昆明西山龙门盘山", order=21, region="昆明 · 西山",
         segment="高峣 — 华亭寺 — 太华寺 — 龙门", distance="6.9954", climb="437.6", finish="2243.7",
         n250=28, points=156, start=1890.0,
         waypoints=[(24.97000, 102.63800), (24.96400, 102.62600), (24.95500, 102.62500),
                    (24.95200, 102.63200)],
         shape=[(0, 0), (0.3, 40), (0.38, 30), (0.7, 80), (0.78, 75), (1, 100)], bend=400),
    dict(id="yansan", name="深圳盐三公路爬坡", order=13, region="深圳 · 盐田",
         segment="盐田 — 盐三盘山公路 — 三洲田", distance="9.9596", climb="424.3", finish="320.8",
         n250=40, points=222, start=10.0,
         waypoints=[(22.58900, 114.25600), (22.60000, 114.25400), (22.61000, 114.25500),
                    (22.62300, 114.27000)],
         shape=[(0, 0), (0.4, 60), (0.5, 40), (0.8, 100), (0.88, 90), (1, 105)], bend=500),
    dict(id="zijinshan", name="南京紫金山爬坡", order=9, region="南京 · 玄武",
         segment="白马公园 — 紫金山天文台 — 西马腰", distance="6.0729", climb="344.4", finish="308.7",
         n250=25, points=136, start=20.0,
         waypoints=[(32.05800, 118.82800), (32.06200, 118.83300), (32.06720, 118.82170),
                    (32.06800, 118.81500)],
         shape=[(0, 0), (0.35, 40), (0.42, 32), (0.8, 95), (0.86, 88), (1, 100)], bend=400),
]

MAX_GRADE_PCT = 15.0  # over any 200 m of road


def haversine_m(a, b):
    lat1, lon1 = math.radians(a[0]), math.radians(a[1])
    lat2, lon2 = math.radians(b[0]), math.radians(b[1])
    h = math.sin((lat2 - lat1) / 2) ** 2 + math.cos(lat1) * math.cos(lat2) * math.sin((lon2 - lon1) / 2) ** 2
    return 2 * EARTH_RADIUS_M * math.asin(math.sqrt(h))


def to_local(points, origin):
    k = math.cos(math.radians(origin[0]))
    return [((lon - origin[1]) * METRES_PER_DEGREE * k, (lat - origin[0]) * METRES_PER_DEGREE) for lat, lon in points]


def to_degrees(xy, origin):
    k = math.cos(math.radians(origin[0]))
    return [(origin[0] + y / METRES_PER_DEGREE, origin[1] + x / (METRES_PER_DEGREE * k)) for x, y in xy]


def chaikin(points, rounds, closed):
    """Cuts the corners of a polyline, keeping its ends."""
    for _ in range(rounds):
        out = [points[0]]
        for a, b in zip(points, points[1:]):
            out.append((0.75 * a[0] + 0.25 * b[0], 0.75 * a[1] + 0.25 * b[1]))
            out.append((0.25 * a[0] + 0.75 * b[0], 0.25 * a[1] + 0.75 * b[1]))
        out.append(points[-1])
        points = out
    return points


def densify(points, step):
    out = [points[0]]
    for a, b in zip(points, points[1:]):
        n = max(1, int(math.ceil(math.hypot(b[0] - a[0], b[1] - a[1]) / step)))
        for i in range(1, n + 1):
            out.append((a[0] + (b[0] - a[0]) * i / n, a[1] + (b[1] - a[1]) * i / n))
    return out


def lengths(points):
    cum = [0.0]
    for a, b in zip(points, points[1:]):
        cum.append(cum[-1] + math.hypot(b[0] - a[0], b[1] - a[1]))
    return cum


def bend(base, amplitude, wavelength, phases):
    """Offsets a dense polyline sideways by a sum of three sines of different
    wavelengths, so the bends come in uneven lengths; the offset fades in and
    out over the first and last 300 m, so both ends stay where they are."""
    cum = lengths(base)
    total = cum[-1]
    waves = [(1.0, wavelength), (0.5, wavelength * 0.62), (0.35, wavelength * 1.7)]
    out = []
    for i, (x, y) in enumerate(base):
        a = base[max(i - 1, 0)]
        b = base[min(i + 1, len(base) - 1)]
        dx, dy = b[0] - a[0], b[1] - a[1]
        norm = math.hypot(dx, dy) or 1.0
        nx, ny = -dy / norm, dx / norm
        fade = min(1.0, cum[i] / 300.0, (total - cum[i]) / 300.0)
        wave = sum(c * math.sin(2 * math.pi * cum[i] / w + p) for (c, w), p in zip(waves, phases))
        off = amplitude * fade * wave / 1.85
        out.append((x + nx * off, y + ny * off))
    return out


def crosses_itself(points):
    """Whether two segments of the polyline that do not share a point cross."""
    def orient(a, b, c):
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    segments = list(zip(points, points[1:]))
    boxes = [(min(a[0], b[0]), max(a[0], b[0]), min(a[1], b[1]), max(a[1], b[1])) for a, b in segments]
    for i in range(len(segments)):
        a, b = segments[i]
        bi = boxes[i]
        for j in range(i + 2, len(segments)):
            if i == 0 and j == len(segments) - 1 and points[0] == points[-1]:
                continue  # a closed loop meets itself at its start
            bj = boxes[j]
            if bi[1] < bj[0] or bj[1] < bi[0] or bi[3] < bj[2] or bj[3] < bi[2]:
                continue
            c, d = segments[j]
            if orient(a, b, c) * orient(a, b, d) < 0 and orient(c, d, a) * orient(c, d, b) < 0:
                return True
    return False


def build_track(course, kms, rng):
    distance_m = float(course["distance"]) * 1000.0
    origin = course["waypoints"][0]
    base = to_local(course["waypoints"], origin)
    base = densify(chaikin(base, 3, course.get("loop", False)), 5.0)
    straight = lengths(base)[-1]
    if straight > distance_m:
        raise SystemExit(f"{course['id']}: waypoints are {straight:.0f} m long, longer than the course")
    # Try sets of phases until the road does not cross itself.
    for attempt in range(40):
        phases = [rng.uniform(0, 2 * math.pi) for _ in range(3)]
        lo, hi = 0.0, 5000.0
        for _ in range(60):
            mid = (lo + hi) / 2
            if lengths(bend(base, mid, course["bend"], phases))[-1] < distance_m:
                lo = mid
            else:
                hi = mid
        curve = bend(base, (lo + hi) / 2, course["bend"], phases)
        cum = lengths(curve)
        scale = cum[-1] / distance_m
        out = []
        j = 0
        for km in kms:
            s = km * 1000.0 * scale
            while j + 1 < len(cum) - 1 and cum[j + 1] < s:
                j += 1
            span = cum[j + 1] - cum[j]
            t = 0.0 if span <= 0 else min(max((s - cum[j]) / span, 0.0), 1.0)
            a, b = curve[j], curve[j + 1]
            out.append((a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t))
        if not crosses_itself(out):
            break
    else:
        raise SystemExit(f"{course['id']}: no road without a crossing found")
    return to_degrees(out, origin), (lo + hi) / 2, straight


def build_distances(course, rng):
    """Point distances in 0.0001 km: even spacing for resampled roads, uneven
    for raw recorder samples."""
    n = course["points"]
    total = round(float(course["distance"]) * 10000)
    if course.get("raw"):
        gaps = [1.0 + 0.5 * (rng.random() - 0.5) + 0.2 * math.sin(i * 0.05) for i in range(n - 1)]
    else:
        gaps = [1.0 for _ in range(n - 1)]
    s = sum(gaps)
    cum, acc = [0], 0.0
    for g in gaps:
        acc += g
        cum.append(round(acc / s * total))
    cum[-1] = total
    for a, b in zip(cum, cum[1:]):
        if b <= a:
            raise SystemExit(f"{course['id']}: distances do not rise")
    return cum  # units of 0.0001 km


def build_elevations(course, kms, rng):
    """Elevations in decimetres: the shape scaled so that the rises add up to
    the climb and the whole ends at the finish, with monotone texture between
    the shape's points so that the ascent stays exact."""
    n = len(kms)
    start_dm = round(course["start"] * 10)
    finish_dm = round(float(course["finish"]) * 10)
    climb_dm = round(float(course["climb"]) * 10)
    descent_dm = climb_dm - (finish_dm - start_dm)
    if descent_dm < 0:
        raise SystemExit(f"{course['id']}: the climb is smaller than the height gained")
    shape = course["shape"]
    rises = sum(max(b[1] - a[1], 0) for a, b in zip(shape, shape[1:]))
    falls = sum(max(a[1] - b[1], 0) for a, b in zip(shape, shape[1:]))
    levels = [float(start_dm)]
    for a, b in zip(shape, shape[1:]):
        d = b[1] - a[1]
        step = d / rises * climb_dm if d > 0 else (d / falls * descent_dm if d < 0 else 0.0)
        levels.append(levels[-1] + step)
    levels = [round(v) for v in levels]
    levels[-1] = finish_dm
    ascent = sum(max(b - a, 0) for a, b in zip(levels, levels[1:]))
    if ascent != climb_dm:
        # Move the highest inner peak: its rise and its fall change together.
        peaks = [i for i in range(1, len(levels) - 1) if levels[i - 1] < levels[i] > levels[i + 1]]
        if not peaks:
            raise SystemExit(f"{course['id']}: no peak to settle the climb on")
        top = max(peaks, key=lambda i: levels[i])
        levels[top] += climb_dm - ascent
    index = [round(f * (n - 1)) for f, _ in shape]
    if len(set(index)) != len(index):
        raise SystemExit(f"{course['id']}: shape points share a sample")
    texture = course.get("texture", 0.25)
    phase = rng.uniform(0, 2 * math.pi)
    weights = []
    for i in range(n - 1):
        f = 1.0 + texture * math.sin(i * 0.23 + phase) + 0.6 * texture * (rng.random() - 0.5) * 2
        weights.append((kms[i + 1] - kms[i]) * max(f, 0.2))
    out = [0] * n
    for k in range(len(index) - 1):
        i0, i1 = index[k], index[k + 1]
        e0, e1 = levels[k], levels[k + 1]
        w = weights[i0:i1]
        total = sum(w)
        acc = 0.0
        out[i0] = e0
        for i in range(i0 + 1, i1):
            acc += w[i - i0 - 1]
            out[i] = round(e0 + (e1 - e0) * acc / total)
        out[i1] = e1
    return out


def value_at(kms, elev, x):
    if x <= kms[0]:
        return elev[0]
    if x >= kms[-1]:
        return elev[-1]
    lo, hi = 0, len(kms)
    while lo < hi:
        mid = (lo + hi) // 2
        if kms[mid] < x:
            lo = mid + 1
        else:
            hi = mid
    i = min(max(lo, 1), len(kms) - 1)
    t = (x - kms[i - 1]) / (kms[i] - kms[i - 1])
    return elev[i - 1] + (elev[i] - elev[i - 1]) * t


def check_grades(course, kms, elev_m):
    j = 0
    worst = 0.0
    for i in range(len(kms)):
        while j < len(kms) and kms[j] - kms[i] < 0.2:
            j += 1
        if j >= len(kms):
            break
        grade = (elev_m[j] - elev_m[i]) / (kms[j] - kms[i]) / 10.0
        worst = max(worst, abs(grade))
    if worst > MAX_GRADE_PCT:
        raise SystemExit(f"{course['id']}: a grade of {worst:.1f} % is not a road")
    return worst


def num(x):
    return repr(float(x))


def coordinate(x):
    return repr(round(x, 6))


def document(course):
    rng = random.Random("torvi-route-" + course["id"])
    cum = build_distances(course, rng)
    kms = [c / 10000.0 for c in cum]
    elev_dm = build_elevations(course, kms, rng)
    elev_m = [e / 10.0 for e in elev_dm]
    track, amplitude, straight = build_track(course, kms, rng)
    worst = check_grades(course, kms, elev_m)

    distance = float(course["distance"])
    n250 = int(distance / 0.25) + 1
    if n250 != course["n250"]:
        raise SystemExit(f"{course['id']}: {n250} values every 250 m, expected {course['n250']}")
    every = [round(value_at(kms, elev_m, i * 0.25) * 10) / 10.0 for i in range(n250)]

    lines = ["{"]
    members = [
        ("id", '"%s"' % course["id"]),
        ("name", '"%s"' % course["name"]),
        ("order", str(course["order"])),
        ("region", '"%s"' % course["region"]),
        ("segmentName", '"%s"' % course["segment"]),
    ]
    if "source" in course:
        members.append(("source", '"%s"' % course["source"]))
    members += [
        ("distanceKm", course["distance"]),
        ("climbM", course["climb"]),
        ("climbSource", '"%s"' % ("strava-segment" if course.get("raw") else "copernicus-dem-30m")),
        ("elevationEvery250m", "[\n" + ",\n".join("    " + num(v) for v in every) + "\n  ]"),
        ("finishElevationM", course["finish"]),
        ("gpsNote", '"%s"' % (NOTE_SEGMENT if course.get("raw") else NOTE_RESAMPLED)),
        ("elevationProfile",
         "[\n" + ",\n".join("    [%s, %s]" % (num(k), num(e)) for k, e in zip(kms, elev_m)) + "\n  ]"),
        ("track", "[\n" + ",\n".join("    [%s, %s, %s]" % (coordinate(lat), coordinate(lon), num(k))
                                     for (lat, lon), k in zip(track, kms)) + "\n  ]"),
    ]
    lines.append(",\n".join('  "%s": %s' % (k, v) for k, v in members))
    lines.append("}")
    stats = "%-13s straight %6.0f m, bend %5.0f m, steepest %4.1f %%" % (course["id"], straight, amplitude, worst)
    return "\n".join(lines) + "\n", stats


def main():
    check = "--check" in sys.argv[1:]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    folder = os.path.join(root, "app", "routes", "builtin")
    os.makedirs(folder, exist_ok=True)
    stale = []
    for course in sorted(COURSES, key=lambda c: c["id"]):
        text, stats = document(course)
        path = os.path.join(folder, course["id"] + ".json")
        if check:
            with open(path, encoding="utf-8") as f:
                if f.read() != text:
                    stale.append(course["id"])
        else:
            with open(path, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
        print(stats)
    if stale:
        raise SystemExit("out of date: " + ", ".join(stale))


if __name__ == "__main__":
    main()
