"""The confirmation page as a Python site would write it, to compare with
quillnote through the same web server: a WSGI application that reads the same
guestbook.cfg and template, takes the form's values by position with
urllib.parse, escapes them with html.escape and ends every line in CR LF.

Bytes are kept as they came: files and body are decoded as Latin-1, which maps
each byte to one character and back. A CR LF pair in them is read as LF, as
quillnote reads them.
"""

import html
import urllib.parse

FORM = """<FORM method=POST action="/cgi-bin/confirm">
<br>Name: {0}<br>
<INPUT TYPE=hidden NAME=name VALUE="{0}">
<br>E-mail Address: <A href="mailto:{1}">{1}</A><br>
<INPUT TYPE=hidden NAME=email VALUE="{1}">
<br>Homepage URL: <A href="{2}">{2}</A><br>
<INPUT TYPE=hidden NAME=homepage VALUE="{2}">
<br>Hometown: {3}<br>
<INPUT TYPE=hidden NAME=town VALUE="{3}">
<br>{4}
<INPUT TYPE=hidden NAME=message VALUE="{4}">
<hr>
<input type="submit" name="pushbutton" value="Update">
</FORM>
</body>
</html>
"""


def shown(value):
    # A decoded zero byte ends the value, as the page's C strings end there.
    value = html.escape(value.split("\0", 1)[0])
    return value.replace("&#x27;", "&#39;").replace("\r", "&#13;").replace("\n", "&#10;")


def read_template():
    with open("guestbook.cfg", "rb") as config:
        words = config.read().replace(b"\r\n", b"\n").split(None, 1)
    with open((words[0] if words else b"") + b"confirm.html", "rb") as template:
        return template.read().decode("latin-1").replace("\r\n", "\n")


def form_values(environ):
    try:
        length = int(environ.get("CONTENT_LENGTH") or 0)
    except ValueError:
        length = 0
    body = environ["wsgi.input"].read(length).decode("latin-1").replace("\r\n", "\n") if length > 0 else ""
    # Only the body's first line is the form.
    pairs = urllib.parse.parse_qsl(body.split("\n", 1)[0], keep_blank_values=True, encoding="latin-1")
    values = [value for _, value in pairs[:5]]
    return values + [""] * (5 - len(values))


def application(environ, start_response):
    try:
        template = read_template()
    except OSError:
        start_response("500 Internal Server Error", [("Content-type", "text/html")])
        return [b""]
    name, email, homepage, town, message = form_values(environ)
    if not homepage[:8].lower().startswith(("http://", "https://")):
        homepage = "http://" + homepage
    page = (template + FORM.format(*map(shown, (name, email, homepage, town, message)))).replace("\n", "\r\n")
    body = page.encode("latin-1")
    start_response("200 OK", [("Content-type", "text/html"), ("Content-Length", str(len(body)))])
    return [body]
