#!/usr/bin/env python3
"""The report charts against an independent reckoning of the chart fixture.

Runs the chart driver under TZ=<zone> on the cases of that zone, computes
with zoneinfo what each chart should hold (points and labels, categories and
datasets, bars, drill-down texts) from the same fixture file, and compares.
Exit status 0 when every case agrees, 1 otherwise, 77 when the driver finds
no test database server.

Usage: report_oracle.py --driver PATH --fixture PATH --zone ZONE
       report_oracle.py --expect --fixture PATH --zone ZONE < request.json
"""
import argparse
import calendar
import json
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

HERE = os.path.dirname(os.path.abspath(__file__))
LANGUAGES = os.path.join(HERE, '..', '..', 'Templates', 'Languages.ini')

MONTH_TEXTS = [1304, 1268, 1321, 1151, 1322, 1309, 1307, 1158, 1402, 1342, 1339, 1209]
JUNK_STATES = {6, 7, 8, 9}
SPAM_REASONS = {12, 8, 32, 34, 33}
JUNKSPAM_GROUPS = [
    {8, 12, 17, 26, 27, 32, 33, 34}, {15}, {1, 3, 4, 7, 9, 13, 14},
    {2, 5, 6, 10, 11, 16, 18, 19, 20, 21, 22, 23, 24, 28, 29}, {25, 31}, {0, 30, 35, 38, 39}]


def english_texts():
    texts, english = {}, False
    with open(LANGUAGES, encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('['):
                english = line == '[en]'
            elif english and '=' in line and not line.startswith(';'):
                number, text = line.split('=', 1)
                texts[int(number)] = text.strip()
    return texts


TEXTS = english_texts()


# ---- the fixture -------------------------------------------------------------

class Fixture:
    def __init__(self, path):
        self.domains = {}   # key -> name
        self.users = {}     # mailbox -> (domain key, flags)
        self.messages = []
        self.bandwidth = []
        with open(path, encoding='utf-8') as f:
            for line in f:
                line = line.rstrip('\n')
                if not line or line.startswith('#'):
                    continue
                f_ = line.split('\t')
                if f_[0] == 'domain':
                    self.domains[f_[1]] = f_[2]
                elif f_[0] == 'user':
                    self.users[f_[1]] = (f_[2], f_[3:])
                elif f_[0] == 'msg':
                    self.messages.append(dict(
                        utc=datetime.strptime(f_[1], '%Y-%m-%d %H:%M:%S'), mailfrom=f_[2], rcpt=f_[3],
                        state=int(f_[4]), reason=int(f_[5]), size=int(f_[6]),
                        virus='' if f_[7] == '-' else f_[7]))
                elif f_[0] == 'bw':
                    self.bandwidth.append(dict(
                        utc=datetime.strptime(f_[1], '%Y-%m-%d %H:%M:%S'), total=sum(int(v) for v in f_[2:6])))

    def bind_ids(self, ids):
        """Gives every message its ids once the driver told the database's."""
        self.ids = ids
        for m in self.messages:
            m['fromdomain_id'], m['fromuser_id'] = self.resolve(m['mailfrom'])
            m['todomain_id'], m['touser_id'] = self.resolve(m['rcpt'])
            local, _, domain = m['mailfrom'].rpartition('@')
            # The writer stores these in lower case.
            m['fromuser'], m['fromdomain'], m['rcptto'] = local.lower(), domain.lower(), m['rcpt'].lower()

    def resolve(self, address):
        local, _, domain = address.rpartition('@')
        for key, name in self.domains.items():
            if name.lower() == domain.lower():
                user = self.users.get(local)
                uid = self.ids[local] if user and user[0] == key else 0
                return self.ids[key], uid
        return 0, 0

    def admin_domains(self, caller):
        for flag in self.users[caller][1]:
            if flag.startswith('admin:'):
                return [self.ids[k] for k in flag[6:].split(',') if k]
        return []

    def is_global(self, caller):
        return caller in self.users and 'global' in self.users[caller][1]


# ---- time --------------------------------------------------------------------

class Zone:
    def __init__(self, name):
        self.tz = ZoneInfo(name)

    def to_utc(self, local):
        """Local wall time to UTC: a twice-occurring time is the earlier
        moment, a skipped one is read with the offset before the change
        (fold=0 does both)."""
        aware = local.replace(tzinfo=self.tz, fold=0)
        return aware.astimezone(timezone.utc).replace(tzinfo=None)

    def to_local(self, utc):
        return utc.replace(tzinfo=timezone.utc).astimezone(self.tz).replace(tzinfo=None)

    def offset_minutes(self, local):
        return int(local.replace(tzinfo=self.tz, fold=0).utcoffset().total_seconds() // 60)


def add_hours(t, n):
    return t + timedelta(hours=n)


def month_start(t):
    return t.replace(day=1, hour=0)


# ---- one report --------------------------------------------------------------

class Report:
    def __init__(self, fixture, zone, caller, params, now):
        self.fx, self.zone, self.caller, self.now = fixture, zone, caller, now
        self.p = params
        self.user = int(params.get('user', 0))
        self.domain = int(params.get('domain', 0))
        if params.get('MyAccount', '0') not in ('0', ''):
            self.user = fixture.ids[caller]
        self.chart = params.get('Chart', '0') != '0'
        self.dashboard = params.get('Dashboard', '0') != '0'
        self.custom = params.get('custom_date', '0') != '0'
        self.date_range = int(params.get('date_range', 14))
        self.max_lines = int(params.get('max_lines', 250))
        self.global_admin = fixture.is_global(caller)
        self.caller_id = fixture.ids.get(caller, 0)
        rolling = not self.custom and self.date_range in (14, 15)
        summary = int(params.get('summary', -1))
        self.summary = summary if summary in (0, 1, 2) else (0 if rolling else 1)
        date = lambda p: datetime(int(params[p + '_year']), int(params[p + '_month']), int(params[p + '_day'])) \
            if p + '_year' in params else None
        self.start, self.end = date('start'), date('end')
        if not self.custom:
            if self.date_range in (14, 15):
                hour = now.replace(minute=0, second=0, microsecond=0)
                self.end = add_hours(hour, 1)
                self.start = add_hours(hour, -24 if self.date_range == 14 else -48)
            else:
                self.end = min(self.end + timedelta(days=1), now)

    # -- rows --
    def in_range(self, utc):
        return self.zone.to_utc(self.start) <= utc < self.zone.to_utc(self.end)

    def admits(self, m, direction):
        """The filter of the first candidate that applies."""
        fd, fu, td, tu = m['fromdomain_id'], m['fromuser_id'], m['todomain_id'], m['touser_id']
        if self.user > 0:
            u = self.user
            return {'in': tu == u and fu != u, 'out': fu == u, 'local': tu == u,
                    'both': tu == u or fu == u}[direction]
        if self.domain > 0:
            d = self.domain
            return {'in': td == d and fd != d, 'out': fd == d, 'local': td == d,
                    'both': td == d or fd == d}[direction]
        if not self.global_admin and self.caller_id:
            ids = self.fx.admin_domains(self.caller)
            return {'in': fd not in ids and td in ids, 'out': fd in ids, 'local': td in ids,
                    'both': td in ids or fd in ids}[direction]
        return {'in': fd == 0, 'out': fd != 0, 'local': td != 0, 'both': True}[direction]

    def runnable(self):
        """A caller administering no domain gets no statement."""
        if self.user > 0 or self.domain > 0 or self.global_admin or not self.caller_id:
            return True
        return bool(self.fx.admin_domains(self.caller))

    # -- interval keys --
    def start_offset(self):
        return self.zone.offset_minutes(self.start)

    def key_of(self, utc):
        """(key, occurrence) of a stored time: hourly by its local hour,
        daily and monthly by the offset in force at the start date."""
        if self.summary == 0:
            local = self.zone.to_local(utc)
            return local.replace(minute=0, second=0), int((local - utc).total_seconds() // 60)
        # The statement adds the offset as days printed to six decimals
        # (7199.97 s for two hours), exactly as the database then does.
        bias = -self.start_offset()
        days = float('%f' % (abs(bias) / 1440.0))
        shifted = utc + (-1 if bias > 0 else 1) * timedelta(days=days)
        if self.summary == 1:
            return datetime(shifted.year, shifted.month, shifted.day), 0
        return datetime(shifted.year, shifted.month, 1), 0

    def group_of(self, utc):
        """The database's group of a row: UTC hour (quarter hour where the
        zone's offset is not whole hours), or the key itself."""
        if self.summary != 0:
            return self.key_of(utc)[0]
        quarter = self.zone.offset_minutes(self.now) % 60 != 0
        return utc.replace(minute=(utc.minute // 15) * 15 if quarter else 0, second=0)

    def fold(self, rows, replaced):
        """rows: (utc, value). Sums per database group, then folds the groups
        in ascending order into their keys: added, or replaced by a later
        occurrence of the key."""
        groups = {}
        for utc, value in rows:
            g = self.group_of(utc)
            groups.setdefault(g, [utc, 0])[1] += value
        cells = {}
        for g in sorted(groups):
            utc, value = groups[g]
            key, occ = self.key_of(g if self.summary == 0 else utc)
            if key in cells and (not replaced or cells[key][1] == occ):
                cells[key][0] += value
            else:
                cells[key] = [value, occ]
        return {k: v[0] for k, v in cells.items()}

    def intervals(self):
        """(label, start parameter, key) of each point."""
        out, start = [], self.start
        while len(out) < self.max_lines:
            key = start
            if self.summary == 1:
                key = start.replace(hour=0)
            elif self.summary == 2:
                key = month_start(start)
            if not key < self.end:
                break
            out.append((self.label(start, not out), 'interval_start=%d' % calendar.timegm(start.timetuple()), key))
            if self.summary == 0:
                start = add_hours(start, 1)
            elif self.summary == 1:
                start = (start + timedelta(days=1)).replace(hour=0)
            else:
                start = datetime(start.year + (start.month == 12), start.month % 12 + 1, 1)
        return out

    def label(self, t, first=False):
        if self.summary == 2:
            return '%s - %d' % (TEXTS[MONTH_TEXTS[t.month - 1]], t.year)
        if self.summary == 1:
            return '%04d-%02d-%02d' % (t.year, t.month, t.day)
        shown = 12 if t.hour == 0 else t.hour - 12 if t.hour > 12 else t.hour
        suffix = TEXTS[1642 if t.hour < 12 else 1643]
        # A chart's hour names its day at the first point and at midnight.
        if self.chart and not first and t.hour != 0:
            return '%d %s' % (shown, suffix)
        return '%04d-%02d-%02d - %d %s' % (t.year, t.month, t.day, shown, suffix)

    def ddown(self, query):
        return '%s&user=%d&domain=%d' % (query, self.user, self.domain)

    # -- kinds --
    def messages(self, direction, keep=lambda m: True):
        return [m for m in self.fx.messages if self.in_range(m['utc']) and self.admits(m, direction) and keep(m)]

    def single(self, kind):
        if kind == 'Bandwidth' and self.global_admin:
            rows = [(b['utc'], b['total']) for b in self.fx.bandwidth if self.in_range(b['utc'])]
            return self.points(self.fold(rows, True), '&sortAsc=0&sortcol=9', 1000)
        if not self.runnable():
            return []
        table = {
            'Inbound': ('in', lambda m: True, False, '&msgtype=1', 'count'),
            'Outbound': ('out', lambda m: True, False, '&msgtype=2', 'count'),
            'InVirus': ('in', lambda m: m['reason'] == 15, True, '&msgtype=1&junktype=virus', 'count'),
            'OutVirus': ('out', lambda m: m['reason'] == 15, True, '&msgtype=2&junktype=virus', 'count'),
            'Bandwidth': ('both', lambda m: True, True, '&sortAsc=0&sortcol=9', 'size'),
        }[kind]
        direction, keep, replaced, suffix, measure = table
        rows = [(m['utc'], 1 if measure == 'count' else m['size']) for m in self.messages(direction, keep)]
        return self.points(self.fold(rows, replaced), suffix, 1000 if kind == 'Bandwidth' else 1)

    def points(self, cells, suffix, divisor):
        return [('set', label, cells.get(key, 0) // divisor, self.ddown(start + suffix))
                for label, start, key in self.intervals()]

    def several(self, kind):
        """(category labels, [(seriesName, color, [(value, ddown)])])"""
        if kind == 'InVsOut':
            series = [(1640, '500000', '&msgtype=1'), (1641, '1D8BD1', '&msgtype=2'), (2600, '808080', '')]
        elif kind == 'GoodVsJunk':
            series = [(1638, '500000', '&good=1'), (1639, '1D8BD1', '&junk=1'), (2600, '808080', '')]
        else:
            series = [(112, None, '&junk=1&junk=1&junktype=spam'), (115, '1D8BD1', '&junk=1&junktype=virus'),
                      (1635, 'F1683C', '&junk=1&junktype=spoofing'), (1636, '669335', '&junk=1&junktype=abuse'),
                      (58, '808080', '&junktype=incomplete'), (1637, 'FFFF00', '&junk=1&junktype=user')]
        if not self.runnable():
            return [], [(TEXTS[s[0]], s[1], []) for s in series]
        if kind == 'InVsOut':
            inbound = self.fold([(m['utc'], 1) for m in self.messages('in')], True)
            outbound = self.fold([(m['utc'], 1) for m in self.messages('out')], True)
            values = [inbound, outbound, {k: inbound.get(k, 0) + outbound.get(k, 0)
                                          for k in set(inbound) | set(outbound)}]
        elif kind == 'GoodVsJunk':
            both = self.messages('both')
            good = self.fold([(m['utc'], 1) for m in both if m['state'] not in JUNK_STATES], False)
            junk = self.fold([(m['utc'], 1) for m in both if m['state'] in JUNK_STATES], False)
            values = [good, junk, self.fold([(m['utc'], 1) for m in both], False)]
        else:
            junk = [m for m in self.messages('both') if m['state'] in JUNK_STATES]
            values = [self.fold([(m['utc'], 1) for m in junk if m['reason'] in group], False)
                      for group in JUNKSPAM_GROUPS]
        points = self.intervals()
        return [label for label, _, _ in points], [
            (TEXTS[s[0]], s[1], [(values[i].get(key, 0), self.ddown(start + s[2])) for _, start, key in points])
            for i, s in enumerate(series)]

    def bars(self, kind):
        """[(label, value, extra attribute name, extra value, ddown)]"""
        table = {
            'Recipients': ('local', lambda m: m['rcptto'] != '', 'rcptto', 'count', True,
                           'header=search_to&pattern='),
            'Senders': ('out', lambda m: m['fromuser'] != '', 'sender', 'count', False,
                        'msgtype=2&header=search_from&pattern='),
            'RecipientsSize': ('local', lambda m: m['rcptto'] != '', 'rcptto', 'size', False,
                               'sortasc=0&sortcol=9&header=search_to&pattern='),
            'SendersSize': ('out', lambda m: m['fromuser'] != '', 'sender', 'size', False,
                            'sortasc=0&sortcol=9&msgtype=2&header=search_from&pattern='),
            'SpamDomains': ('in', lambda m: m['reason'] in SPAM_REASONS and m['mailfrom'] != '', 'spamdomain',
                            'count', True, 'junktype=spam&header=search_from3&pattern='),
            'SpamRecipients': ('local', lambda m: m['reason'] in SPAM_REASONS and m['rcptto'] != '', 'rcptto',
                               'count', False, 'junktype=spam&header=search_to&pattern='),
            'InVirusName': ('in', lambda m: m['reason'] == 15 and m['virus'] != '', 'virus', 'count', False,
                            'msgtype=1&junktype=virus&virus_name='),
            'OutVirusName': ('out', lambda m: m['reason'] == 15 and m['virus'] != '', 'virus', 'count', False,
                             'msgtype=2&junktype=virus&virus_name='),
        }[kind]
        direction, keep, item_of, measure, shortened, prefix = table
        if not self.runnable():
            return []
        totals = {}
        for m in self.messages(direction, keep):
            item = {'rcptto': m['rcptto'], 'sender': m['fromuser'] + '@' + m['fromdomain'], 'virus': m['virus'],
                    'spamdomain': m['mailfrom'].partition('@')[2].lower()}[item_of]
            totals[item] = totals.get(item, 0) + (1 if measure == 'count' else m['size'])
        rows = sorted(totals.items(), key=lambda kv: (-kv[1], kv[0].encode('utf-8')))[:15]
        if not rows:
            return [('', 0, None, None, None)]
        out = []
        for item, value in rows:
            label = item
            limit = 15 if self.dashboard else 25
            if shortened and len(item.encode('utf-8')) > limit:
                label = cut_utf8(item, limit) + '...'
            extra = None
            if shortened:
                extra = ('toolText', '%s, %d' % (item, value))
            elif measure == 'size':
                extra = ('dvalue', format_bytes(value))
            query = prefix + item + ('&date_range=%d' % self.date_range if self.dashboard else '')
            out.append((label, value, extra and extra[0], extra and extra[1], self.ddown(query)))
        return out


def cut_utf8(text, limit):
    data = text.encode('utf-8')[:limit]
    return data.decode('utf-8', errors='ignore')


def format_bytes(n):
    if n < 1000:
        return '%d Bytes' % n
    for unit, divisor in (('KB', 1e3), ('MB', 1e6), ('GB', 1e9)):
        if n < divisor * 1000 or unit == 'GB':
            single = struct.unpack('f', struct.pack('f', n / divisor))[0]
            return '%.2f %s' % (single, unit)


def js_escape(text):
    for a, b in (('\r', ''), ('\\', '\\\\'), ('"', '\\"'), ("'", "\\'"), ('\n', '\\n'), ('<', '\\x3C'),
                 ('>', '\\x3E'), ('(', '\\x28'), (')', '\\x29'), (';', '\\x3B'), ('+', '\\x2B')):
        text = text.replace(a, b)
    return text


# ---- cases -------------------------------------------------------------------

TIME_KINDS = ['Inbound', 'Outbound', 'InVirus', 'OutVirus', 'Bandwidth', 'InVsOut', 'GoodVsJunk', 'JunkSpam']
BAR_KINDS = ['Recipients', 'Senders', 'RecipientsSize', 'SendersSize', 'SpamDomains', 'SpamRecipients',
             'InVirusName', 'OutVirusName']
# The four filter candidates: user, domain, domain administrator, global administrator.
CANDIDATES = [('gil', 'user={ann}'), ('gil', 'domain={A}'), ('dan', ''), ('gil', '')]
CHANGES = {  # local days of the clock changes of 2026
    'Europe/Berlin': ['2026-03-29', '2026-10-25'],
    'America/New_York': ['2026-03-08', '2026-11-01'],
    'Asia/Kolkata': [],
}


def custom(start, end, summary):
    (sy, sm, sd), (ey, em, ed) = start, end
    return ('custom_date=1&summary=%d&start_year=%d&start_month=%d&start_day=%d&end_year=%d&end_month=%d'
            '&end_day=%d' % (summary, sy, sm, sd, ey, em, ed))


def cases(zone):
    out = []
    hourly_only = zone == 'Asia/Kolkata'
    for kind in TIME_KINDS:
        for caller, restriction in CANDIDATES:
            base = 'Type=%s&Results=1&%s' % (kind, restriction)
            out.append(('%s last24 %s %s' % (kind, caller, restriction), caller, '2026-06-10 10:37:00',
                        base + '&date_range=14&summary=0'))
        out.append(('%s last24 no domains' % kind, 'nod', '2026-06-10 10:37:00',
                    'Type=%s&Results=1&date_range=14' % kind))
        out.append(('%s last24 chart' % kind, 'gil', '2026-06-10 10:37:00',
                    'Type=%s&Results=1&Chart=1&date_range=14' % kind))
        out.append(('%s last48' % kind, 'gil', '2026-06-10 10:37:00', 'Type=%s&Results=1&date_range=15' % kind))
        for day in CHANGES[zone]:
            out.append(('%s change %s' % (kind, day), 'gil', day + ' 10:37:00',
                        'Type=%s&Results=1&date_range=14&summary=0' % kind))
            # The range ends at 02:00 of the change day: a skipped or a
            # twice-occurring local time.
            out.append(('%s change %s at night' % (kind, day), 'gil', day + ' 01:37:00',
                        'Type=%s&Results=1&Chart=1&date_range=15' % kind))
            out.append(('%s change %s domain admin' % (kind, day), 'dan', day + ' 10:37:00',
                        'Type=%s&Results=1&date_range=14&summary=0' % kind))
        if hourly_only:
            continue
        for caller, restriction in CANDIDATES:
            out.append(('%s daily %s %s' % (kind, caller, restriction), caller, '2026-12-01 10:00:00',
                        'Type=%s&Results=1&%s&%s' % (kind, restriction, custom((2026, 3, 1), (2026, 11, 10), 1))))
        out.append(('%s monthly' % kind, 'gil', '2026-12-01 10:00:00',
                    'Type=%s&Results=1&%s' % (kind, custom((2026, 1, 1), (2026, 12, 1), 2))))
        out.append(('%s daily summer start' % kind, 'gil', '2026-12-01 10:00:00',
                    'Type=%s&Results=1&%s' % (kind, custom((2026, 6, 7), (2026, 11, 3), 1))))
        out.append(('%s empty range' % kind, 'gil', '2026-12-01 10:00:00',
                    'Type=%s&Results=1&%s' % (kind, custom((2026, 6, 9), (2026, 6, 9), 1))))
        out.append(('%s not custom' % kind, 'gil', '2026-12-01 10:00:00',
                    'Type=%s&Results=1&summary=1&date_range=0&start_year=2026&start_month=6&start_day=7'
                    '&end_year=2026&end_month=6&end_day=10' % kind))
    if hourly_only:
        return out
    for kind in BAR_KINDS:
        year = custom((2026, 1, 1), (2027, 1, 1), 1)
        for caller, restriction in CANDIDATES:
            out.append(('%s year %s %s' % (kind, caller, restriction), caller, '2026-12-01 10:00:00',
                        'Type=%s&Results=1&%s&%s' % (kind, restriction, year)))
        out.append(('%s year no domains' % kind, 'nod', '2026-12-01 10:00:00',
                    'Type=%s&Results=1&%s' % (kind, year)))
        out.append(('%s top day' % kind, 'gil', '2026-12-01 10:00:00',
                    'Type=%s&Results=1&%s' % (kind, custom((2026, 7, 15), (2026, 7, 16), 1))))
        out.append(('%s dashboard' % kind, 'gil', '2026-12-01 10:00:00',
                    'Type=%s&Results=1&Dashboard=1&%s' % (kind, year)))
        out.append(('%s empty' % kind, 'gil', '2026-12-01 10:00:00',
                    'Type=%s&Results=1&%s' % (kind, custom((2026, 2, 1), (2026, 2, 2), 1))))
    return out


def parse_query(query):
    params = {}
    for pair in query.split('&'):
        if '=' in pair:
            name, value = pair.split('=', 1)
            params[name] = value
    return params


# ---- comparison --------------------------------------------------------------

def actual_of(chart):
    """What the chart holds, in the oracle's shape."""
    sets = [c for c in chart if c.tag == 'set']
    if chart.find('categories') is not None:
        labels = [c.get('label') for c in chart.find('categories')]
        datasets = [(d.get('seriesName'), d.get('color'), [(int(s.get('value')), s.get('ddown')) for s in d])
                    for d in chart.findall('dataset')]
        return 'several', (labels, datasets), sets
    return 'sets', None, sets


def check(report, kind, chart, statements):
    problems = []
    link_of = lambda ddown: 'JavaScript:PAGE.drilldown("%s")' % js_escape(ddown)
    if kind in BAR_KINDS:
        expected = report.bars(kind)
        sets = [c for c in chart if c.tag == 'set']
        got = []
        for s in sets:
            extra = 'toolText' if s.get('toolText') is not None else 'dvalue' if s.get('dvalue') is not None else None
            got.append((s.get('label'), int(s.get('value')), extra, s.get(extra) if extra else None, s.get('ddown')))
            if s.get('ddown') is not None and s.get('link') != link_of(s.get('ddown')):
                problems.append('link %r for %r' % (s.get('link'), s.get('ddown')))
        if got != expected:
            problems.append('bars\n  expected %r\n  got      %r' % (expected, got))
        top = max((v for _, v, _, _, _ in expected), default=0)
        scaled = chart.get('yAxisValuesStep') == '2' and chart.get('numDivLines') == '5'
        want = kind in ('Recipients', 'SpamDomains') and report.dashboard and top >= 1000
        if scaled != want:
            problems.append('dashboard scale %r, expected %r' % (scaled, want))
    elif kind in ('InVsOut', 'GoodVsJunk', 'JunkSpam'):
        labels, datasets = report.several(kind)
        shape, got, _ = actual_of(chart)
        if shape != 'several':
            problems.append('no categories')
        elif got[0] != labels:
            problems.append('categories: expected %r, got %r' % (labels[:5], got[0][:5]))
        else:
            for want, have in zip(datasets, got[1]):
                if want[:2] != have[:2] or len(want[2]) != len(have[2]):
                    problems.append('dataset %r: expected %r with %d sets, got %r with %d' %
                                    (want[0], want[:2], len(want[2]), have[:2], len(have[2])))
                    continue
                diff = [(labels[i], w, h) for i, (w, h) in enumerate(zip(want[2], have[2])) if w != h][:3]
                if diff:
                    problems.append('dataset %r, first differences (label, expected, got) %r' % (want[0], diff))
            if len(datasets) != len(got[1]):
                problems.append('%d datasets, expected %d' % (len(got[1]), len(datasets)))
        for s in chart.iter('set'):
            if s.get('link') != link_of(s.get('ddown')):
                problems.append('link %r' % s.get('link'))
    else:
        expected = report.single(kind)
        got = [('set', s.get('label'), int(s.get('value')), s.get('ddown')) for s in chart if s.tag == 'set']
        if got != expected:
            diff = [(e, g) for e, g in zip(expected, got) if e != g][:5]
            problems.append('points: expected %d, got %d; first differences %r' % (len(expected), len(got), diff))
        for s in chart.iter('set'):
            if s.get('link') != link_of(s.get('ddown')):
                problems.append('link %r' % s.get('link'))
    if not report.runnable() and statements != 0:
        problems.append('%d statements for a caller without domains' % statements)
    return problems


def expectations(fixture, zone, request):
    """What each asked case should show, for a test that loaded the fixture
    itself: request is {"ids": {key: id}, "cases": [[caller, now, query]]};
    answers per case {"labels": [...], "series": [[cell texts]]}, a bar's
    cell being its value, a size in its dvalue wording."""
    fixture.bind_ids({k: int(v) for k, v in request['ids'].items()})
    answers = []
    for caller, now, query in request['cases']:
        params = parse_query(query)
        report = Report(fixture, zone, caller, params, datetime.strptime(now, '%Y-%m-%d %H:%M:%S'))
        kind = params['Type']
        if kind in BAR_KINDS:
            bars = report.bars(kind)
            answers.append({'labels': [b[0] for b in bars],
                            'series': [[b[3] if b[2] == 'dvalue' else str(b[1]) for b in bars]]})
        elif kind in ('InVsOut', 'GoodVsJunk', 'JunkSpam'):
            labels, datasets = report.several(kind)
            answers.append({'labels': labels, 'series': [[str(v) for v, _ in d[2]] for d in datasets]})
        else:
            sets = report.single(kind)
            answers.append({'labels': [s[1] for s in sets], 'series': [[str(s[2]) for s in sets]]})
    return answers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--driver')
    parser.add_argument('--fixture', required=True)
    parser.add_argument('--zone', required=True)
    parser.add_argument('--expect', action='store_true',
                        help='read a JSON request on stdin and print the expected charts as JSON')
    args = parser.parse_args()
    fixture = Fixture(args.fixture)
    zone = Zone(args.zone)
    if args.expect:
        json.dump(expectations(fixture, zone, json.load(sys.stdin)), sys.stdout)
        return 0
    if not args.driver:
        parser.error('--driver is needed without --expect')
    all_cases = cases(args.zone)
    stdin = ''.join('%s\t%s\t%s\t%s\n' % c for c in all_cases)
    env = dict(os.environ, TZ=args.zone)
    run = subprocess.run([args.driver, args.fixture], input=stdin.encode('utf-8'), capture_output=True, env=env)
    if run.returncode == 77:
        print(run.stderr.decode(errors='replace'))
        return 77
    if run.returncode != 0:
        print('driver failed (%d): %s' % (run.returncode, run.stderr.decode(errors='replace')))
        return 1
    lines = run.stdout.decode('utf-8').split('\n')
    ids = dict(pair.split('=') for pair in lines[0].split()[1:])
    fixture.bind_ids({k: int(v) for k, v in ids.items()})
    outputs, i = {}, 1
    while i < len(lines):
        if lines[i].startswith('=== '):
            name, statements = lines[i][4:], int(lines[i + 1].split()[1])
            i += 2
            error = None
            if lines[i].startswith('error '):
                error = lines[i]
                i += 1
            outputs[name] = (statements, error, lines[i])
        i += 1
    failures = 0
    for name, caller, now, query in all_cases:
        if name not in outputs:
            print('FAIL %s: no output' % name)
            failures += 1
            continue
        statements, error, xml = outputs[name]
        if error:
            print('FAIL %s: %s' % (name, error))
            failures += 1
            continue
        for key, value in ids.items():
            query = query.replace('{%s}' % key, value)
        params = parse_query(query)
        report = Report(fixture, zone, caller, params, datetime.strptime(now, '%Y-%m-%d %H:%M:%S'))
        problems = check(report, params['Type'], ET.fromstring(xml), statements)
        if problems:
            failures += 1
            print('FAIL %s (%s)' % (name, query))
            for p in problems:
                print('  ' + p)
    print('%d cases in %s, %d failed' % (len(all_cases), args.zone, failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
