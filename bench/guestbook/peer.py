"""The guestbook's list page and next step as a Python site would write them,
a WSGI application for gunicorn, to compare with quillnote's programs
through the same web server: the same settings file and site template, the
same checks, the same queries in the same transactions, the same escaping
and the same pages as peer.php, with Python's sqlite3, or psycopg2 when the
database setting is a postgresql:// URI. Requests to a path ending in
/confirm get the next step, all others the list page; QUILLNOTE_CONFIG
names the settings file.
"""
import calendar
import email.utils
import hashlib
import ipaddress
import os
import re
import sqlite3
import sys
import time
from urllib.parse import unquote_to_bytes

try:
    import psycopg2
    DATABASE_ERRORS = (sqlite3.Error, psycopg2.Error)
except ImportError:  # SQLite alone
    psycopg2 = None
    DATABASE_ERRORS = (sqlite3.Error,)

MARKER = re.compile(r"^[ \t]*<!-- guestbook entries -->[ \t\r]*(?:\n|\Z)", re.MULTILINE)
WHITE_SPACE = "[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]"
TRIMMED = re.compile(f"^{WHITE_SPACE}+|{WHITE_SPACE}+$")
CONTROLS = re.compile("[\x00-\x1f\x7f-\x9f]")
MESSAGE_CONTROLS = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")
WEB_ADDRESS = re.compile("https?://[^/]", re.IGNORECASE)
WEB_SCHEME = re.compile("https?://", re.IGNORECASE)
OTHER_SCHEME = re.compile("[A-Za-z][A-Za-z0-9+.-]*:(?![0-9]+(?:[/?#]|$))")
LINKS = re.compile("https?://|(?<!//)www\\.", re.IGNORECASE)
SPACES = re.compile(b"[\x00-\x20\x7f]")
EMAIL = re.compile("[^@]+@[^@]+")
BAD_ESCAPE = re.compile(b"%(?![0-9A-Fa-f]{2})")
BEFORE = re.compile("before=([1-9][0-9]{0,17})")
# Escaped for text and attributes alike; what is not text (a control
# character, a noncharacter) is shown as U+FFFD.
ESCAPES = str.maketrans({**{c: "\ufffd" for c in [*range(0x09), 0x0B, 0x0C, *range(0x0E, 0x20), *range(0x7F, 0xA0),
                                                   0xFFFE, 0xFFFF]},
                         "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;", "\r": "&#13;",
                         "\n": "&#10;"})
ASCII_LOWER = bytes.maketrans(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ", b"abcdefghijklmnopqrstuvwxyz")
BUILT_IN = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>Guestbook</title>\n</head>\n<body>\n", "</body>\n</html>\n")
FIELDS = ("name", "email", "homepage", "town", "message", "pushbutton")
RULES = (("name", "Your name", 1, 80), ("email", "The e-mail address", 0, 254),
         ("homepage", "The homepage", 0, 2000), ("town", "The hometown", 0, 80), ("message", "The message", 1, 4000))
INPUTS = (("name", "Your name"), ("email", "E-mail address"), ("homepage", "Homepage"), ("town", "Hometown"))
LIST_SQL = ("SELECT id, created, name, email, homepage, town, message, network, state"
            " FROM entries WHERE state = ? AND id < ? ORDER BY id DESC LIMIT ?")
NEWER_SQL = "SELECT id FROM entries WHERE state = ? AND id > ? ORDER BY id LIMIT ?"
STATUS_TEXT = {200: "OK", 303: "See Other", 304: "Not Modified", 400: "Bad Request", 405: "Method Not Allowed",
               411: "Length Required", 413: "Content Too Large", 415: "Unsupported Media Type",
               422: "Unprocessable Content", 429: "Too Many Requests", 500: "Internal Server Error",
               503: "Service Unavailable"}


class Answer(Exception):
    """A whole response, raised from wherever it is decided."""

    def __init__(self, status, body, headers=()):
        super().__init__(status)
        self.status = status
        self.body = body
        self.headers = list(headers)


def shown(text):
    return text.translate(ESCAPES)


def respond(status, parts, content, headers=()):
    # Every line ends in CR LF, as quillnote's programs write them.
    body = (parts[0] + content + parts[1]).replace("\n", "\r\n").encode("utf-8", "surrogateescape")
    return Answer(status, body, [("Content-Type", "text/html; charset=utf-8"), *headers])


def plain_page(status, parts, title, why, headers=()):
    return respond(status, parts, f"<h1>{shown(title)}</h1>\n<p>{shown(why)}</p>\n", headers)


def log(cause):
    print(cause, file=sys.stderr, flush=True)


def not_set_up(cause):
    log(cause)
    return respond(500, BUILT_IN, "<h1>The guestbook is not set up</h1>\n"
                                  "<p>The guestbook's configuration cannot be read.</p>\n")


def unavailable(settings, parts, why, cause):
    log(cause)
    return plain_page(503, parts, "The guestbook is busy", why, [("Retry-After", str(max(settings["retry_after"], 1)))])


def packed_address(text):
    """The address, an IPv4-mapped IPv6 one as its IPv4 address; None when
    it is none."""
    try:
        address = ipaddress.ip_address(text.strip(" \t"))
    except ValueError:
        return None
    return address.ipv4_mapped or address if address.version == 6 else address


def settings_of():
    settings = {"database": "", "list_url": "/cgi-bin/guestbook", "site_template": "", "page_size": 20,
                "feed_size": 20, "moderation": "publish", "max_links": 2, "entries_per_10_minutes": 3,
                "entries_per_day": 20, "blocked_words": [], "trusted_proxies": [], "busy_timeout_ms": 5000,
                "retry_after": 30}
    path = os.environ.get("QUILLNOTE_CONFIG") or "/etc/quillnote/quillnote.conf"
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.read().split("\n")
    except (OSError, UnicodeError):
        raise not_set_up(f"{path}: cannot be read") from None
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line[0] == "#":
            continue
        key, equals, value = line.partition("=")
        key = key.strip()
        if not equals or key not in settings:
            raise not_set_up(f"{path}:{number}: not a known key = value")
        value = value.strip()
        if key == "blocked_words":
            settings[key] += [word.strip().encode().translate(ASCII_LOWER).decode() for word in value.split(",")
                              if word.strip()]
        elif key == "trusted_proxies":
            settings[key] += [packed_address(item) for item in re.split("[, \t]", value) if item]
        elif isinstance(settings[key], int):
            if not re.fullmatch("[0-9]+", value):
                raise not_set_up(f"{path}:{number}: {key} is not a number")
            settings[key] = int(value)
        else:
            settings[key] = value
    if not settings["database"]:
        raise not_set_up(f"{path}: no database is set")
    return settings


def site_template(settings):
    """The site's header and footer, split at the marker line; None when
    the file set cannot be used."""
    if not settings["site_template"]:
        return BUILT_IN
    try:
        with open(settings["site_template"], encoding="utf-8", errors="surrogateescape") as file:
            text = file.read()
    except OSError:
        return None
    found = MARKER.search(text)
    return (text[:found.start()], text[found.end():]) if found else None


# Each worker keeps its connection, as it keeps its statements.
connections = {}


class PostgreSQL:
    """A psycopg2 connection that runs the same statements as sqlite3's,
    outside a transaction unless one is begun."""

    postgresql = True

    def __init__(self, uri, settings):
        # The timeouts that quillnote's engine sets on its sessions.
        self.connection = psycopg2.connect(uri, options=f"-c lock_timeout={max(settings['busy_timeout_ms'], 1)}"
                                           f" -c statement_timeout={max(settings['busy_timeout_ms'], 1000)}")
        self.connection.autocommit = True
        self.cursor = self.connection.cursor()

    def execute(self, sql, values=()):
        self.cursor.execute(sql.replace("?", "%s"), values)
        return self.cursor

    @property
    def in_transaction(self):
        return self.connection.info.transaction_status != psycopg2.extensions.TRANSACTION_STATUS_IDLE


def database(settings, parts, why):
    db = connections.get(settings["database"])
    if db is None:
        try:
            if re.match("postgres(?:ql)?://", settings["database"]):
                db = PostgreSQL(settings["database"], settings)
            else:
                db = sqlite3.connect(settings["database"], timeout=settings["busy_timeout_ms"] / 1000,
                                     isolation_level=None, check_same_thread=False)
                db.execute("PRAGMA synchronous = FULL")
        except DATABASE_ERRORS as error:
            raise unavailable(settings, parts, why, f"cannot open the database: {error}") from None
        connections[settings["database"]] = db
    return db


# --- The list page --------------------------------------------------------------

def entry_html(entry):
    id_, created, name, _email, homepage, town, message, _network, _state = entry
    stamp = time.gmtime(created)
    html = [f'<article class="guestbook-entry" id="entry-{id_}">\n'
            f'<h2 class="guestbook-name"><bdi>{shown(name)}</bdi></h2>\n<p class="guestbook-about">']
    if town:
        html.append(f'<span class="guestbook-town"><bdi>{shown(town)}</bdi></span> ')
    html.append(f'<time datetime="{time.strftime("%Y-%m-%dT%H:%M:%SZ", stamp)}">'
                f'{time.strftime("%Y-%m-%d", stamp)}</time>')
    if WEB_ADDRESS.match(homepage):
        url = shown(homepage)
        html.append(f' <a class="guestbook-homepage" href="{url}" rel="nofollow ugc noopener"><bdi>{url}</bdi></a>')
    html.append('</p>\n<p class="guestbook-message">' + "<br>\n".join(map(shown, message.split("\n"))) +
                "</p>\n</article>\n")
    return "".join(html)


def before_link(url, before):
    return f"{url}{'&' if '?' in url else '?'}before={before}"


def unchanged(environ, tag, modified):
    if "HTTP_IF_NONE_MATCH" in environ:
        for candidate in environ["HTTP_IF_NONE_MATCH"].split(","):
            candidate = candidate.strip(" \t")
            candidate = candidate[2:] if candidate.startswith("W/") else candidate
            if candidate in ("*", tag):
                return True
        return False
    try:
        since = email.utils.parsedate_to_datetime(environ["HTTP_IF_MODIFIED_SINCE"])
    except (KeyError, TypeError, ValueError):
        return False
    return modified <= calendar.timegm(since.utctimetuple())


def list_page(environ):
    settings = settings_of()
    parts = site_template(settings)
    if environ["REQUEST_METHOD"] not in ("GET", "HEAD"):
        raise plain_page(405, parts or BUILT_IN, "Method not allowed", "This page answers GET and HEAD.",
                         [("Allow", "GET, HEAD")])
    query = environ.get("QUERY_STRING", "")
    found = BEFORE.fullmatch(query)
    if query not in ("", "review") and not found:
        raise plain_page(400, parts or BUILT_IN, "Page not found", "This address does not name a page of the guestbook.")
    before = int(found[1]) if found else 0
    if parts is None:
        log(f"cannot use the site template {settings['site_template']}")
        raise plain_page(500, BUILT_IN, "The guestbook is not set up", "The guestbook's page template cannot be read.")
    why = "The guestbook cannot be shown just now. Please try again later."
    db = database(settings, parts, why)
    size = settings["page_size"]
    try:
        serial, modified = db.execute("SELECT sum(serial), max(time) FROM changes").fetchone()
        shape = f"{query}\n{parts[0]}\n{parts[1]}\n{size}/{settings['feed_size']}".encode("utf-8", "surrogateescape")
        tag = f'"{serial}-{hashlib.blake2b(shape, digest_size=8).hexdigest()}"'
        validators = [("ETag", tag), ("Last-Modified", email.utils.formatdate(modified, usegmt=True)),
                      ("Cache-Control", "no-cache")]
        if unchanged(environ, tag, modified):
            raise Answer(304, b"", validators)
        if query == "review":
            raise respond(200, parts, "<h1>Thank you</h1>\n<p>Your entry is awaiting review. It will be shown once"
                          " the guestbook's owner has approved it.</p>\n<p><a href=\""
                          f"{shown(settings['list_url'])}\">Back to the guestbook</a></p>\n", validators)
        entries = db.execute(LIST_SQL, ("published", before or sys.maxsize, size + 1)).fetchall()
        newer = []
        if before:
            top = entries[0][0] if entries else before - 1
            newer = [row[0] for row in db.execute(NEWER_SQL, ("published", top, size + 1))]
    except DATABASE_ERRORS as error:
        raise unavailable(settings, parts, why, f"cannot read the database: {error}") from None
    older = ""
    if len(entries) > size:
        entries = entries[:size]
        older = before_link(settings["list_url"], entries[-1][0])
    html = ['<div class="guestbook-entries">\n']
    if not entries:
        html.append("<p>No older entries.</p>\n" if before else "<p>No entries yet.</p>\n")
    html += map(entry_html, entries)
    html.append("</div>\n")
    if newer or older:
        html.append('<nav class="guestbook-pages">\n')
        if newer:
            target = before_link(settings["list_url"], newer[size - 1] + 1) if len(newer) > size else settings["list_url"]
            html.append(f'<a rel="prev" href="{shown(target)}">Newer entries</a>\n')
        if older:
            html.append(f'<a rel="next" href="{shown(older)}">Older entries</a>\n')
        html.append("</nav>\n")
    raise respond(200, parts, "".join(html), validators)


# --- The next step --------------------------------------------------------------

def posted_form(body, parts):
    form = {}
    for piece in body.split(b"&"):
        if not piece:
            continue
        raw_name, _, raw_value = piece.partition(b"=")
        if BAD_ESCAPE.search(raw_name) or BAD_ESCAPE.search(raw_value):
            raise plain_page(400, parts, "This is not the guestbook's form",
                             'The form\'s data holds a "%" that is not followed by two hexadecimal digits.')
        name = unquote_to_bytes(raw_name.replace(b"+", b" ")).decode("utf-8", "replace")
        if name not in FIELDS:
            raise plain_page(400, parts, "This is not the guestbook's form",
                             f"The form has a field \"{name}\" that the guestbook's form does not have.")
        if name in form:
            raise plain_page(400, parts, "This is not the guestbook's form",
                             f'The form has the field "{name}" more than once.')
        form[name] = unquote_to_bytes(raw_value.replace(b"+", b" "))
    return {field: form.get(field, b"") for field in FIELDS}


def checked_text(posted, label, shortest, longest, is_message):
    """(value to store, None) or (None, the problem)."""
    try:
        value = posted.decode("utf-8")
    except UnicodeDecodeError:
        return None, f"{label} is not valid UTF-8 text."
    value = TRIMMED.sub("", value)
    if is_message:
        value = value.replace("\r\n", "\n").replace("\r", "\n")
    if (MESSAGE_CONTROLS if is_message else CONTROLS).search(value):
        return None, label + (" holds control characters other than line ends and tabs." if is_message
                              else " holds control characters or line ends.")
    if len(value) < shortest:
        return None, f"{label} is missing."
    if len(value) > longest:
        return None, f"{label} is longer than {longest} characters."
    return value, None


def homepage_checked(homepage):
    """(address, None) or (None, the problem)."""
    if SPACES.search(homepage.encode()):
        return None, "The homepage must not hold spaces."
    has_web_scheme = WEB_SCHEME.match(homepage)
    if not has_web_scheme and OTHER_SCHEME.match(homepage):
        return None, "The homepage must be an http or https address."
    address = homepage if has_web_scheme else "http://" + homepage
    if not WEB_ADDRESS.match(address):
        return None, "The homepage has no site name after its http:// or https://."
    return address, None


def checked_entry(posted):
    checked = {}
    problems = []
    for field, label, shortest, longest in RULES:
        value, problem = checked_text(posted[field], label, shortest, longest, field == "message")
        if problem:
            problems.append(problem)
            continue
        if field == "email" and value and not EMAIL.fullmatch(value):
            problems.append('The e-mail address needs one "@" with text before and after it.')
        if field == "homepage" and value:
            value, problem = homepage_checked(value)
            if problem:
                problems.append(problem)
        checked[field] = value
    return checked, problems


def problems_page(environ, problems, posted, parts):
    script = environ.get("SCRIPT_NAME", "") + environ.get("PATH_INFO", "")
    next_step = script if script.startswith("/") else "/cgi-bin/confirm"
    shown_value = {field: shown(value.decode("utf-8", "replace")) for field, value in posted.items()}
    html = ["<h1>Please check your entry</h1>\n<p>The entry was not added:</p>\n<ul class=\"guestbook-problems\">\n"]
    html += [f"<li>{shown(problem)}</li>\n" for problem in problems]
    html.append(f"</ul>\n<p>Change what is listed and send the entry again.</p>\n<form method=\"post\" action=\""
                f"{shown(next_step)}\" accept-charset=\"utf-8\" class=\"guestbook-retry\">\n")
    html += [f'<label for="{name}">{label}</label>\n<input type="text" id="{name}" name="{name}" value="'
             f'{shown_value[name]}">\n' for name, label in INPUTS]
    html.append('<label for="message">Message</label>\n<textarea id="message" name="message" rows="6">'
                f'{shown_value["message"]}</textarea>\n'
                '<button type="submit" name="pushbutton" value="Update">Update</button>\n'
                '</form>\n<p><a href="/">Back to the entry form</a></p>\n')
    return respond(422, parts, "".join(html))


def network_text(address):
    return str(ipaddress.ip_network(f"{address}/{24 if address.version == 4 else 48}", strict=False))


def network_of(environ, settings):
    """The client's network: the first hop from the right of X-Forwarded-For
    that is not a trusted proxy, when REMOTE_ADDR is one."""
    remote = packed_address(environ.get("REMOTE_ADDR", ""))
    if remote is None:
        return "unknown"
    if remote not in settings["trusted_proxies"]:
        return network_text(remote)
    for hop in reversed(environ.get("HTTP_X_FORWARDED_FOR", "").split(",")):
        if not hop.strip(" \t"):
            continue
        client = packed_address(hop)
        if client is None:
            return "unknown"
        if client not in settings["trusted_proxies"]:
            return network_text(client)
    return network_text(remote)


def held(entry, settings):
    if settings["moderation"] == "hold" or len(LINKS.findall(entry["message"])) > max(settings["max_links"], 0):
        return True
    text = "\n".join(entry.values()).encode().translate(ASCII_LOWER).decode()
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


def submitted(db, entry, network, state, settings):
    """Stores the entry unless a rule refuses it: (id, state, seconds to wait)."""
    # As the engines do: SQLite's writers take turns for the whole
    # database, PostgreSQL's for the network, under an advisory lock.
    postgresql = getattr(db, "postgresql", False)
    db.execute("BEGIN" if postgresql else "BEGIN IMMEDIATE")
    try:
        if postgresql:
            db.execute("SELECT pg_advisory_xact_lock(7216, hashtext(?))", (network,))
        at = int(time.time())
        found = db.execute("SELECT id, state FROM entries WHERE network = ? AND created > ?"
                           " AND name = ? AND message = ? ORDER BY id DESC LIMIT 1",
                           (network, at - 86400, entry["name"], entry["message"])).fetchone()
        if found:
            db.execute("COMMIT")
            return found[0], found[1], 0
        wait = max(rate_wait(db, network, at, 600, settings["entries_per_10_minutes"]),
                   rate_wait(db, network, at, 86400, settings["entries_per_day"]))
        if wait > 0:
            db.execute("COMMIT")
            return 0, state, wait
        inserted = db.execute("INSERT INTO entries (created, name, email, homepage, town, message, network, state)"
                              " VALUES (?, ?, ?, ?, ?, ?, ?, ?)" + (" RETURNING id" if postgresql else ""),
                              (at, entry["name"], entry["email"], entry["homepage"], entry["town"],
                               entry["message"], network, state))
        id_ = inserted.fetchone()[0] if postgresql else inserted.lastrowid
        # On PostgreSQL the serial is split into stripes, one for each session.
        db.execute("UPDATE changes SET serial = serial + 1, "
                   + ("time = greatest(time, ?) WHERE stripe = mod(pg_backend_pid(), 64) + 1" if postgresql
                      else "time = max(time, ?) WHERE only_row = 1"), (at,))
        db.execute("COMMIT")
        return id_, state, 0
    except BaseException:
        if db.in_transaction:
            db.execute("ROLLBACK")
        raise


def confirm_page(environ):
    settings = settings_of()
    parts = site_template(settings) or BUILT_IN
    if environ["REQUEST_METHOD"] != "POST":
        raise plain_page(405, parts, "Method not allowed", "Entries are added only by the guestbook's form (POST).",
                         [("Allow", "POST")])
    if environ.get("CONTENT_TYPE", "").split(";")[0].strip(" \t").lower() != "application/x-www-form-urlencoded":
        raise plain_page(415, parts, "Unsupported form data",
                         "The entry must be sent as application/x-www-form-urlencoded.")
    length = environ.get("CONTENT_LENGTH", "")
    if not re.fullmatch("[0-9]+", length):
        raise plain_page(411, parts, "Length required", "The entry must be sent with its length.")
    if int(length) > 65536:
        # Read to its end, so that the server can hand the answer on.
        while environ["wsgi.input"].read(65536):
            pass
        raise plain_page(413, parts, "Entry too large", "The entry is larger than 64 KiB.")
    body = environ["wsgi.input"].read(int(length))
    if len(body) != int(length):
        raise plain_page(400, parts, "Entry incomplete", "Less of the entry arrived than its length says.")
    posted = posted_form(body, parts)
    entry, problems = checked_entry(posted)
    if problems:
        raise problems_page(environ, problems, posted, parts)
    why = "Your entry could not be added just now. Please try again later."
    db = database(settings, parts, why)
    try:
        id_, state, wait = submitted(db, entry, network_of(environ, settings),
                                     "held" if held(entry, settings) else "published", settings)
    except DATABASE_ERRORS as error:
        raise unavailable(settings, parts, why, f"cannot store an entry: {error}") from None
    if wait > 0:
        raise plain_page(429, parts, "Too many entries", "Several entries have come from your network in a short time."
                         f" Please try again in {(wait + 59) // 60} minutes.", [("Retry-After", str(wait))])
    url = settings["list_url"]
    location = f"{url}#entry-{id_}" if state == "published" else url + ("&" if "?" in url else "?") + "review"
    raise respond(303, ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Added</title></head>"
                        "<body>", "</body></html>\n"), f'<p><a href="{shown(location)}">Your entry</a></p>',
                  [("Location", location)])


def application(environ, start_response):
    try:
        if environ.get("PATH_INFO", "").endswith("/confirm"):
            confirm_page(environ)
        list_page(environ)
    except Answer as answer:
        body = b"" if environ["REQUEST_METHOD"] == "HEAD" else answer.body
        start_response(f"{answer.status} {STATUS_TEXT[answer.status]}", answer.headers)
        return [body]
