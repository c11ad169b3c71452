"""The guestbook's list page and next step as a Python site would write them,
a WSGI application for gunicorn, to compare with quillnote's programs
through the same web server: the same settings file, the same checks, the
same queries in the same transactions and the same escaping as peer.php,
with Python's sqlite3. Requests to a path ending in /confirm get the next
step, all others the list page; QUILLNOTE_CONFIG names the settings file.
"""
import ipaddress
import os
import re
import sqlite3
import sys
import time
from urllib.parse import parse_qs, unquote_to_bytes

TRIMMED = " \t\r\n\f\v"
FALLBACK = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n<title>Guestbook</title>\n"
            "</head>\n<body>\n", "</body>\n</html>\n")
LIMITS = {"name": (1, 80), "email": (0, 254), "homepage": (0, 2000), "town": (0, 80), "message": (1, 4000)}
FIELDS = ("name", "email", "homepage", "town", "message", "pushbutton")
CONTROLS = re.compile("[\x00-\x1f\x7f\x80-\x9f]")
MESSAGE_CONTROLS = re.compile("[\x00-\x09\x0b-\x1f\x7f\x80-\x9f]")
WEB_ADDRESS = re.compile("https?://", re.IGNORECASE)
SCHEME = re.compile("[a-z][a-z0-9+.-]*:(?![0-9])", re.IGNORECASE)
EMAIL = re.compile("[^@]+@[^@]+")
BEFORE = re.compile("[1-9][0-9]{0,17}")
ESCAPES = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"})
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
DAYS = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
LIST_SQL = ("SELECT id, created, name, email, homepage, town, message, network, state"
            " FROM entries WHERE state = 'published' AND id < ? ORDER BY id DESC LIMIT ?")
NEWER_SQL = "SELECT id FROM entries WHERE state = 'published' AND id > ? ORDER BY id LIMIT ?"


class Answer(Exception):
    """A whole response, raised from wherever it is decided."""

    def __init__(self, status, body, headers=()):
        super().__init__(status)
        self.status = status
        self.body = body
        self.headers = list(headers)


STATUS_TEXT = {200: "OK", 303: "See Other", 304: "Not Modified", 400: "Bad Request", 405: "Method Not Allowed",
               411: "Length Required", 413: "Content Too Large", 415: "Unsupported Media Type",
               422: "Unprocessable Content", 429: "Too Many Requests", 500: "Internal Server Error",
               503: "Service Unavailable"}


def shown(text):
    return text.translate(ESCAPES)


def page(status, title, body, settings=None, headers=()):
    top, bottom = site_template(settings)
    html = f"{top}<h1>{shown(title)}</h1>\n{body}{bottom}"
    return Answer(status, html.encode(), [("Content-Type", "text/html; charset=UTF-8"), *headers])


def site_template(settings):
    if settings is None or not settings["site_template"]:
        return FALLBACK
    try:
        with open(settings["site_template"], encoding="utf-8") as file:
            template = file.read()
    except OSError:
        raise fail_internal("the site template cannot be read") from None
    parts = template.split("<!-- entries -->\n", 1)
    return parts if len(parts) == 2 else (template, "")


def fail_internal(cause):
    print(f"guestbook: {cause}", file=sys.stderr, flush=True)
    return page(500, "Internal error", "<p>The guestbook is not set up correctly.</p>\n")


def unavailable(settings, error):
    print(f"guestbook: the database cannot serve: {error}", file=sys.stderr, flush=True)
    return page(503, "Try again later", "<p>The guestbook cannot take entries right now. Please try again later.</p>\n",
                settings, [("Retry-After", str(settings["retry_after"]))])


def settings_of(environ):
    settings = {"database": "", "list_url": "/cgi-bin/guestbook", "site_template": "", "page_size": 20,
                "moderation": "publish", "max_links": 2, "entries_per_10_minutes": 3, "entries_per_day": 20,
                "blocked_words": [], "trusted_proxies": [], "busy_timeout_ms": 5000, "retry_after": 30}
    path = os.environ.get("QUILLNOTE_CONFIG") or "/etc/quillnote/quillnote.conf"
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.read().split("\n")
    except (OSError, UnicodeError):
        raise fail_internal("the settings file cannot be read") from None
    for number, line in enumerate(lines, 1):
        line = line.strip(TRIMMED)
        if not line or line[0] == "#":
            continue
        key, equals, value = line.partition("=")
        key = key.strip(TRIMMED)
        if not equals or key not in settings:
            raise fail_internal(f"line {number} of the settings file is not a known key = value")
        value = value.strip(TRIMMED)
        if isinstance(settings[key], list):
            words = (word.strip(TRIMMED) for word in value.split(","))
            settings[key] += [word.lower() if key == "blocked_words" else word for word in words if word]
        elif isinstance(settings[key], int):
            if not value.isdigit() or not value.isascii():
                raise fail_internal(f"{key} is not a number")
            settings[key] = int(value)
        else:
            settings[key] = value
    if not settings["database"]:
        raise fail_internal("no database is set")
    return settings


# Each worker keeps its connection, as it keeps its statements.
connections = {}


def database(settings):
    db = connections.get(settings["database"])
    if db is None:
        try:
            db = sqlite3.connect(settings["database"], timeout=settings["busy_timeout_ms"] / 1000,
                                 isolation_level=None, check_same_thread=False)
            db.execute("PRAGMA synchronous = FULL")
        except sqlite3.Error as error:
            raise unavailable(settings, error) from None
        connections[settings["database"]] = db
    return db


# --- The list page --------------------------------------------------------------

def entry_html(entry):
    id_, created, name, _email, homepage, town, message, _network, _state = entry
    stamp = time.gmtime(created)
    html = f'<li id="entry-{id_}"><p class="byline"><span class="name">{shown(name)}</span>'
    if town:
        html += f', <span class="town">{shown(town)}</span>'
    html += (f', <time datetime="{time.strftime("%Y-%m-%dT%H:%M:%SZ", stamp)}">'
             f'{stamp.tm_mday} {MONTHS[stamp.tm_mon - 1]} {stamp.tm_year}, {stamp.tm_hour:02}:{stamp.tm_min:02}'
             " UTC</time></p>\n")
    if WEB_ADDRESS.match(homepage):
        url = shown(homepage)
        html += f'<p class="homepage"><a href="{url}" rel="nofollow ugc noopener">{url}</a></p>\n'
    return html + '<p class="message">' + shown(message).replace("\n", "<br>\n") + "</p></li>\n"


def http_date(seconds):
    t = time.gmtime(seconds)
    return f"{DAYS[t.tm_wday]}, {t.tm_mday:02} {MONTHS[t.tm_mon - 1]} {t.tm_year} {t.tm_hour:02}:{t.tm_min:02}:{t.tm_sec:02} GMT"


def list_page(environ):
    settings = settings_of(environ)
    if environ["REQUEST_METHOD"] not in ("GET", "HEAD"):
        raise page(405, "Method not allowed", "<p>This page can only be read.</p>\n", settings,
                   [("Allow", "GET, HEAD")])
    query = parse_qs(environ.get("QUERY_STRING", ""), keep_blank_values=True)
    if "held" in query:
        raise page(200, "Thank you", "<p>Your entry awaits review and will be shown once it is approved.</p>\n",
                   settings)
    before = sys.maxsize
    if "before" in query:
        if len(query["before"]) != 1 or not BEFORE.fullmatch(query["before"][0]):
            raise page(400, "Bad request", "<p>That page does not exist.</p>\n", settings)
        before = int(query["before"][0])
    size = settings["page_size"]
    db = database(settings)
    try:
        serial, changed = db.execute("SELECT serial, time FROM changes WHERE only_row = 1").fetchone()
        tag = f'"{serial}"'
        validators = [("ETag", tag), ("Last-Modified", http_date(changed))]
        if environ.get("HTTP_IF_NONE_MATCH") == tag:
            raise Answer(304, b"", validators)
        entries = db.execute(LIST_SQL, (before, size + 1)).fetchall()
        newer = []
        if before != sys.maxsize and entries:
            newer = [row[0] for row in db.execute(NEWER_SQL, (entries[0][0], size + 1))]
    except sqlite3.Error as error:
        raise unavailable(settings, error) from None
    url = shown(settings["list_url"])
    html = ['<ol class="entries">\n']
    html += [entry_html(entry) for entry in entries[:size]]
    html.append('</ol>\n<p class="pages">')
    if len(entries) > size:
        html.append(f'<a href="{url}?before={entries[size - 1][0]}" rel="next">Older entries</a>')
    if newer:
        target = f"{url}?before={newer[size - 1] + 1}" if len(newer) > size else url
        html.append(f' <a href="{target}" rel="prev">Newer entries</a>')
    html.append("</p>\n")
    raise page(200, "Guestbook", "".join(html), settings, validators)


# --- The next step --------------------------------------------------------------

def network_of(environ, settings):
    """The client's network: the address that the first untrusted hop names,
    truncated to /24 or /48."""
    address = environ.get("REMOTE_ADDR", "")
    hops = [hop.strip(TRIMMED) for hop in environ.get("HTTP_X_FORWARDED_FOR", "").split(",")]
    while address in settings["trusted_proxies"] and hops and hops[-1]:
        address = hops.pop()
    try:
        parsed = ipaddress.ip_address(address)
    except ValueError:
        return ""
    prefix = 24 if parsed.version == 4 else 48
    return str(ipaddress.ip_network(f"{parsed}/{prefix}", strict=False))


def refuse(status, title, problems, settings, values=None, headers=()):
    html = '<ul class="problems">\n' + "".join(f"<li>{shown(problem)}</li>\n" for problem in problems) + "</ul>\n"
    if values:
        html += '<dl class="values">\n'
        html += "".join(f"<dt>{shown(name)}</dt><dd>{shown(value)}</dd>\n" for name, value in values.items())
        html += "</dl>\n"
    html += '<p><a href="javascript:history.back()">Go back</a> and try again.</p>\n'
    return page(status, title, html, settings, headers)


def form_decoded(text):
    return unquote_to_bytes(text.replace(b"+", b" "))


def checked_values(body, settings):
    fields = dict.fromkeys(FIELDS)
    for pair in body.split(b"&") if body else []:
        raw_name, _, raw_value = pair.partition(b"=")
        name = form_decoded(raw_name).decode("utf-8", "replace")
        if name not in fields or fields[name] is not None:
            why = "appears more than once" if name in fields else "is not a field of this form"
            raise refuse(400, "Bad request", [f'The field "{name}" {why}.'], settings)
        fields[name] = form_decoded(raw_value)
    del fields["pushbutton"]
    values = {}
    problems = []
    for name, raw in fields.items():
        try:
            value = (raw or b"").decode("utf-8")
        except UnicodeDecodeError:
            problems.append(f"The {name} is not valid UTF-8 text.")
            values[name] = raw.decode("utf-8", "replace")
            continue
        value = value.strip(TRIMMED)
        if name == "message":
            value = value.replace("\r\n", "\n").replace("\r", "\n")
        values[name] = value
        if (MESSAGE_CONTROLS if name == "message" else CONTROLS).search(value):
            problems.append(f"The {name} holds control characters.")
        least, most = LIMITS[name]
        if len(value) < least:
            problems.append(f"The {name} is missing.")
        elif len(value) > most:
            problems.append(f"The {name} is longer than {most} characters.")
    if values["email"] and not EMAIL.fullmatch(values["email"]):
        problems.append('The e-mail address needs one "@" with text on both sides.')
    homepage = values["homepage"]
    if homepage and not WEB_ADDRESS.match(homepage):
        if SCHEME.match(homepage):
            problems.append("The homepage must be an http or https address.")
        else:
            values["homepage"] = "http://" + homepage
    if problems:
        raise refuse(422, "Please check your entry", problems, settings, values)
    return values


def held(values, settings):
    if settings["moderation"] == "hold" or len(WEB_ADDRESS.findall(values["message"])) > settings["max_links"]:
        return True
    text = "\n".join(values.values()).lower()
    return any(word in text for word in settings["blocked_words"])


def rate_wait(db, network, at, window, limit):
    """The wait, in seconds, until the network is under `limit` entries
    within `window` again; 0 when it is under it now."""
    (count,) = db.execute("SELECT count(*) FROM entries WHERE network = ? AND created > ?",
                          (network, at - window)).fetchone()
    if count < limit:
        return 0
    row = db.execute("SELECT created FROM entries WHERE network = ? AND created > ? ORDER BY created LIMIT 1 OFFSET ?",
                     (network, at - window, count - max(limit, 0))).fetchone()
    return min(max((at if row is None else row[0]) + window - at, 1), window)


def confirm_page(environ):
    settings = settings_of(environ)
    if environ["REQUEST_METHOD"] != "POST":
        raise page(405, "Method not allowed", "<p>Entries are sent with the form.</p>\n", settings,
                   [("Allow", "POST")])
    if environ.get("CONTENT_TYPE", "").split(";")[0].strip(TRIMMED).lower() != "application/x-www-form-urlencoded":
        raise page(415, "Unsupported form", "<p>The form must be sent URL-encoded.</p>\n", settings)
    length = environ.get("CONTENT_LENGTH", "")
    if not length.isdigit() or not length.isascii():
        raise page(411, "Length required", "<p>The form's length is missing.</p>\n", settings)
    if int(length) > 65536:
        raise page(413, "Entry too large", "<p>The form is larger than 64 KiB.</p>\n", settings)
    values = checked_values(environ["wsgi.input"].read(int(length)), settings)
    network = network_of(environ, settings)
    if not network:
        raise page(400, "Bad request", "<p>The client's address cannot be read.</p>\n", settings)
    state = "held" if held(values, settings) else "published"
    db = database(settings)
    wait = 0
    try:
        db.execute("BEGIN IMMEDIATE")
        try:
            at = int(time.time())
            found = db.execute("SELECT id, state FROM entries WHERE network = ? AND created > ?"
                               " AND name = ? AND message = ? ORDER BY id DESC LIMIT 1",
                               (network, at - 86400, values["name"], values["message"])).fetchone()
            if found:
                id_, state = found
            else:
                wait = max(rate_wait(db, network, at, 600, settings["entries_per_10_minutes"]),
                           rate_wait(db, network, at, 86400, settings["entries_per_day"]))
            if not found and wait == 0:
                id_ = db.execute("INSERT INTO entries (created, name, email, homepage, town, message, network, state)"
                                 " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                 (at, values["name"], values["email"], values["homepage"], values["town"],
                                  values["message"], network, state)).lastrowid
                db.execute("UPDATE changes SET serial = serial + 1, time = max(time, ?) WHERE only_row = 1", (at,))
            db.execute("COMMIT")
        except BaseException:
            if db.in_transaction:
                db.execute("ROLLBACK")
            raise
    except sqlite3.Error as error:
        raise unavailable(settings, error) from None
    if wait > 0:
        raise refuse(429, "Too many entries", ["Too many entries came from your network. Please wait a while."],
                     settings, None, [("Retry-After", str(wait))])
    target = settings["list_url"] + (f"#entry-{id_}" if state == "published" else "?held")
    raise page(303, "Thank you", f'<p><a href="{shown(target)}">Go on</a>.</p>\n', settings, [("Location", target)])


def application(environ, start_response):
    try:
        if environ.get("PATH_INFO", "").endswith("/confirm"):
            confirm_page(environ)
        list_page(environ)
    except Answer as answer:
        body = b"" if environ["REQUEST_METHOD"] == "HEAD" else answer.body
        start_response(f"{answer.status} {STATUS_TEXT[answer.status]}", answer.headers)
        return [body]
