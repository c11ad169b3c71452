<?php
// The guestbook's list page and next step as a PHP site would write them, to
// compare with quillnote's programs through the same web server: the same
// settings file and site template, the same checks, the same queries in the
// same transactions, the same escaping and the same pages, with PDO's SQLite
// driver, or its PostgreSQL driver when the database setting is a
// postgresql:// URI. nginx says which page to answer in GUESTBOOK_PAGE
// ("list" or "confirm") and where the settings are in QUILLNOTE_CONFIG.

const MARKER = '<!-- guestbook entries -->';
const WHITE_SPACE = '[\x{9}-\x{d}\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}]';

function settings()
{
    $settings = [
        'database' => '', 'list_url' => '/cgi-bin/guestbook', 'site_template' => '', 'page_size' => 20,
        'feed_size' => 20, 'moderation' => 'publish', 'max_links' => 2, 'entries_per_10_minutes' => 3,
        'entries_per_day' => 20, 'blocked_words' => [], 'trusted_proxies' => [], 'busy_timeout_ms' => 5000,
        'retry_after' => 30,
    ];
    $path = $_SERVER['QUILLNOTE_CONFIG'] ?? '/etc/quillnote/quillnote.conf';
    $lines = @file($path, FILE_IGNORE_NEW_LINES);
    if ($lines === false) {
        not_set_up("$path: cannot be read");
    }
    foreach ($lines as $number => $line) {
        $line = trim($line);
        if ($line === '' || $line[0] === '#') {
            continue;
        }
        $parts = explode('=', $line, 2);
        $key = trim($parts[0]);
        if (count($parts) !== 2 || !array_key_exists($key, $settings)) {
            not_set_up("$path:" . ($number + 1) . ': not a known key = value');
        }
        $value = trim($parts[1]);
        if ($key === 'blocked_words' || $key === 'trusted_proxies') {
            $items = preg_split($key === 'blocked_words' ? '/,/' : '/[, \t]/', $value, -1, PREG_SPLIT_NO_EMPTY);
            foreach ($items as $item) {
                $item = trim($item);
                if ($item !== '') {
                    $settings[$key][] = $key === 'blocked_words' ? strtolower($item) : packed_address($item);
                }
            }
        } elseif (is_int($settings[$key])) {
            if (!preg_match('/^[0-9]+$/', $value)) {
                not_set_up("$path:" . ($number + 1) . ": $key is not a number");
            }
            $settings[$key] = (int) $value;
        } else {
            $settings[$key] = $value;
        }
    }
    if ($settings['database'] === '') {
        not_set_up("$path: no database is set");
    }
    return $settings;
}

function built_in_template()
{
    return ["<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        . "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        . "<title>Guestbook</title>\n</head>\n<body>\n", "</body>\n</html>\n"];
}

// The site's header and footer, split at the marker line; null when the
// file set cannot be used.
function site_template($settings)
{
    if ($settings['site_template'] === '') {
        return built_in_template();
    }
    $text = @file_get_contents($settings['site_template']);
    if ($text === false
        || !preg_match('/^[ \t]*' . preg_quote(MARKER, '/') . '[ \t\r]*(?:\n|\z)/m', $text, $found,
                       PREG_OFFSET_CAPTURE)) {
        return null;
    }
    $at = $found[0][1];
    return [substr($text, 0, $at), substr($text, $at + strlen($found[0][0]))];
}

// Escaped for text and attributes alike; what is not text (a byte that is
// not UTF-8, a control character, a noncharacter) is shown as U+FFFD.
function shown($text)
{
    return preg_replace('/[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x{9f}\x{fffe}\x{ffff}]/u', "\u{fffd}",
                        str_replace(['&#039;', "\r", "\n"], ['&#39;', '&#13;', '&#10;'],
                                    htmlspecialchars($text, ENT_QUOTES | ENT_HTML401 | ENT_SUBSTITUTE, 'UTF-8')));
}

function respond($status, $parts, $content, $headers = [])
{
    http_response_code($status);
    header('Content-Type: text/html; charset=utf-8');
    foreach ($headers as $line) {
        header($line);
    }
    // Every line ends in CR LF, as quillnote's programs write them.
    echo str_replace("\n", "\r\n", $parts[0] . $content . $parts[1]);
    exit;
}

function plain_page($status, $parts, $title, $why, $headers = [])
{
    respond($status, $parts, '<h1>' . shown($title) . "</h1>\n<p>" . shown($why) . "</p>\n", $headers);
}

function not_set_up($cause)
{
    error_log($cause);
    respond(500, built_in_template(), "<h1>The guestbook is not set up</h1>\n"
        . "<p>The guestbook's configuration cannot be read.</p>\n");
}

function unavailable($settings, $parts, $why, $cause)
{
    error_log($cause);
    plain_page(503, $parts, 'The guestbook is busy', $why, ['Retry-After: ' . max($settings['retry_after'], 1)]);
}

// PDO's data source for the database setting: SQLite's file, or a
// PostgreSQL URI (postgresql://[user@][host][:port][/dbname][?key=value&...])
// as libpq's key=value pairs, with the timeouts that quillnote's engine sets
// on its sessions: a wait for a lock ends after busy_timeout_ms, a
// statement after at least a second.
function data_source($settings)
{
    $database = $settings['database'];
    if (!preg_match('~^postgres(?:ql)?://(?:([^@/?]*)@)?([^/?]*)(?:/([^?]*))?(?:\?(.*))?$~', $database, $uri)) {
        return 'sqlite:' . $database;
    }
    $keys = [];
    if (($uri[1] ?? '') !== '') {
        $keys['user'] = rawurldecode(explode(':', $uri[1])[0]);
    }
    if (($uri[2] ?? '') !== '') {
        $host = explode(':', $uri[2]);
        $keys['host'] = rawurldecode($host[0]);
        if (isset($host[1])) {
            $keys['port'] = $host[1];
        }
    }
    if (($uri[3] ?? '') !== '') {
        $keys['dbname'] = rawurldecode($uri[3]);
    }
    foreach (explode('&', $uri[4] ?? '') as $pair) {
        if ($pair !== '') {
            [$key, $value] = explode('=', $pair, 2) + [1 => ''];
            $keys[rawurldecode($key)] = rawurldecode($value);
        }
    }
    $keys['options'] = '-c lock_timeout=' . max($settings['busy_timeout_ms'], 1)
        . ' -c statement_timeout=' . max($settings['busy_timeout_ms'], 1000);
    $pairs = [];
    foreach ($keys as $key => $value) {
        $pairs[] = "$key='" . addcslashes($value, "'\\") . "'";
    }
    return 'pgsql:' . implode(';', $pairs);
}

function is_postgresql($db)
{
    return $db->getAttribute(PDO::ATTR_DRIVER_NAME) === 'pgsql';
}

function database($settings, $parts, $why)
{
    $source = data_source($settings);
    $options = [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_PERSISTENT => true,
                PDO::ATTR_TIMEOUT => max(1, intdiv($settings['busy_timeout_ms'], 1000))];
    if (str_starts_with($source, 'pgsql:')) {
        // A statement with its values in one message, as the engine sends
        // them, rather than prepared and then run in two.
        $options[PDO::PGSQL_ATTR_DISABLE_PREPARES] = true;
    }
    try {
        $db = new PDO($source, null, null, $options);
        if (!is_postgresql($db)) {
            $db->exec('PRAGMA synchronous = FULL');
        }
        return $db;
    } catch (PDOException $e) {
        unavailable($settings, $parts, $why, 'cannot open the database: ' . $e->getMessage());
    }
}

function is_web_address($address)
{
    return preg_match('~^https?://[^/]~i', $address) === 1;
}

// --- The list page --------------------------------------------------------------

function entry_html($entry)
{
    $html = '<article class="guestbook-entry" id="entry-' . $entry['id'] . "\">\n"
        . '<h2 class="guestbook-name"><bdi>' . shown($entry['name']) . "</bdi></h2>\n<p class=\"guestbook-about\">";
    if ($entry['town'] !== '') {
        $html .= '<span class="guestbook-town"><bdi>' . shown($entry['town']) . '</bdi></span> ';
    }
    $html .= '<time datetime="' . gmdate('Y-m-d\TH:i:s\Z', $entry['created']) . '">'
        . gmdate('Y-m-d', $entry['created']) . '</time>';
    if (is_web_address($entry['homepage'])) {
        $url = shown($entry['homepage']);
        $html .= " <a class=\"guestbook-homepage\" href=\"$url\" rel=\"nofollow ugc noopener\"><bdi>$url</bdi></a>";
    }
    $lines = array_map('shown', explode("\n", $entry['message']));
    return $html . "</p>\n<p class=\"guestbook-message\">" . implode("<br>\n", $lines) . "</p>\n</article>\n";
}

function before_link($url, $before)
{
    return $url . (str_contains($url, '?') ? '&' : '?') . "before=$before";
}

function unchanged($tag, $modified)
{
    if (isset($_SERVER['HTTP_IF_NONE_MATCH'])) {
        foreach (explode(',', $_SERVER['HTTP_IF_NONE_MATCH']) as $candidate) {
            $candidate = preg_replace('~^W/~', '', trim($candidate, " \t"));
            if ($candidate === '*' || $candidate === $tag) {
                return true;
            }
        }
        return false;
    }
    $since = isset($_SERVER['HTTP_IF_MODIFIED_SINCE']) ? strtotime($_SERVER['HTTP_IF_MODIFIED_SINCE']) : false;
    return $since !== false && $modified <= $since;
}

function list_page()
{
    $settings = settings();
    $parts = site_template($settings);
    $method = $_SERVER['REQUEST_METHOD'];
    if ($method !== 'GET' && $method !== 'HEAD') {
        plain_page(405, $parts ?? built_in_template(), 'Method not allowed', 'This page answers GET and HEAD.',
                   ['Allow: GET, HEAD']);
    }
    $query = $_SERVER['QUERY_STRING'] ?? '';
    $before = 0;
    if ($query !== '' && $query !== 'review' && !preg_match('/^before=([1-9][0-9]{0,17})$/', $query, $found)) {
        plain_page(400, $parts ?? built_in_template(), 'Page not found',
                   'This address does not name a page of the guestbook.');
    }
    $before = isset($found) ? (int) $found[1] : 0;
    if ($parts === null) {
        error_log('cannot use the site template ' . $settings['site_template']);
        plain_page(500, built_in_template(), 'The guestbook is not set up',
                   "The guestbook's page template cannot be read.");
    }
    $why = 'The guestbook cannot be shown just now. Please try again later.';
    $db = database($settings, $parts, $why);
    $size = $settings['page_size'];
    try {
        $change = $db->query('SELECT sum(serial), max(time) FROM changes')->fetch(PDO::FETCH_NUM);
        $tag = '"' . $change[0] . '-' . hash('fnv1a64', "$query\n$parts[0]\n$parts[1]\n$size/"
            . $settings['feed_size']) . '"';
        $validators = ["ETag: $tag", 'Last-Modified: ' . gmdate('D, d M Y H:i:s', $change[1]) . ' GMT',
                       'Cache-Control: no-cache'];
        if (unchanged($tag, $change[1])) {
            http_response_code(304);
            array_map('header', $validators);
            exit;
        }
        if ($query === 'review') {
            respond(200, $parts, "<h1>Thank you</h1>\n<p>Your entry is awaiting review. It will be shown once the"
                . " guestbook's owner has approved it.</p>\n<p><a href=\"" . shown($settings['list_url'])
                . "\">Back to the guestbook</a></p>\n", $validators);
        }
        $list = $db->prepare('SELECT id, created, name, email, homepage, town, message, network, state'
            . ' FROM entries WHERE state = ? AND id < ? ORDER BY id DESC LIMIT ?');
        $list->execute(['published', $before === 0 ? PHP_INT_MAX : $before, $size + 1]);
        $entries = $list->fetchAll(PDO::FETCH_ASSOC);
        $newer = [];
        if ($before !== 0) {
            $ids = $db->prepare('SELECT id FROM entries WHERE state = ? AND id > ? ORDER BY id LIMIT ?');
            $ids->execute(['published', $entries ? $entries[0]['id'] : $before - 1, $size + 1]);
            $newer = $ids->fetchAll(PDO::FETCH_COLUMN);
        }
    } catch (PDOException $e) {
        unavailable($settings, $parts, $why, 'cannot read the database: ' . $e->getMessage());
    }
    $older = '';
    if (count($entries) > $size) {
        $entries = array_slice($entries, 0, $size);
        $older = before_link($settings['list_url'], end($entries)['id']);
    }
    $html = "<div class=\"guestbook-entries\">\n";
    if (!$entries) {
        $html .= $before === 0 ? "<p>No entries yet.</p>\n" : "<p>No older entries.</p>\n";
    }
    foreach ($entries as $entry) {
        $html .= entry_html($entry);
    }
    $html .= "</div>\n";
    if ($newer || $older !== '') {
        $html .= "<nav class=\"guestbook-pages\">\n";
        if ($newer) {
            $target = count($newer) > $size ? before_link($settings['list_url'], $newer[$size - 1] + 1)
                                            : $settings['list_url'];
            $html .= '<a rel="prev" href="' . shown($target) . "\">Newer entries</a>\n";
        }
        if ($older !== '') {
            $html .= '<a rel="next" href="' . shown($older) . "\">Older entries</a>\n";
        }
        $html .= "</nav>\n";
    }
    respond(200, $parts, $html, $validators);
}

// --- The next step --------------------------------------------------------------

function decoded($text)
{
    return preg_match('/%(?![0-9A-Fa-f]{2})/', $text) ? null : rawurldecode(str_replace('+', ' ', $text));
}

function form_refusal($parts, $why)
{
    plain_page(400, $parts, "This is not the guestbook's form", $why);
}

function posted_form($body, $parts)
{
    $form = [];
    foreach (explode('&', $body) as $piece) {
        if ($piece === '') {
            continue;
        }
        $pair = explode('=', $piece, 2);
        $name = decoded($pair[0]);
        $value = decoded($pair[1] ?? '');
        if ($name === null || $value === null) {
            form_refusal($parts, 'The form\'s data holds a "%" that is not followed by two hexadecimal digits.');
        }
        if (!in_array($name, ['name', 'email', 'homepage', 'town', 'message', 'pushbutton'], true)) {
            form_refusal($parts, "The form has a field \"$name\" that the guestbook's form does not have.");
        }
        if (isset($form[$name])) {
            form_refusal($parts, "The form has the field \"$name\" more than once.");
        }
        $form[$name] = $value;
    }
    return $form + ['name' => '', 'email' => '', 'homepage' => '', 'town' => '', 'message' => ''];
}

// The value to store, or the problem with it as a string starting with its
// label (and `$ok` false).
function checked_text($posted, $label, $shortest, $longest, $is_message, &$ok)
{
    $ok = false;
    if (!preg_match('//u', $posted)) {
        return "$label is not valid UTF-8 text.";
    }
    $value = preg_replace('/^' . WHITE_SPACE . '+|' . WHITE_SPACE . '+$/u', '', $posted);
    if ($is_message) {
        $value = str_replace(["\r\n", "\r"], "\n", $value);
    }
    if (preg_match($is_message ? '/[\x00-\x08\x0b-\x1f\x7f\x{80}-\x{9f}]/u' : '/[\x00-\x1f\x7f\x{80}-\x{9f}]/u',
                   $value)) {
        return $label . ($is_message ? ' holds control characters other than line ends and tabs.'
                                     : ' holds control characters or line ends.');
    }
    $length = preg_match_all('/./su', $value);
    if ($length < $shortest) {
        return "$label is missing.";
    }
    if ($length > $longest) {
        return "$label is longer than $longest characters.";
    }
    $ok = true;
    return $value;
}

function homepage_problem($homepage, &$address)
{
    $address = $homepage;
    if (preg_match('/[\x00-\x20\x7f]/', $homepage)) {
        return 'The homepage must not hold spaces.';
    }
    $has_web_scheme = preg_match('~^https?://~i', $homepage) === 1;
    if (!$has_web_scheme && preg_match('~^[A-Za-z][A-Za-z0-9+.-]*:(?![0-9]+(?:[/?#]|$))~', $homepage)) {
        return 'The homepage must be an http or https address.';
    }
    $address = ($has_web_scheme ? '' : 'http://') . $homepage;
    return is_web_address($address) ? null : 'The homepage has no site name after its http:// or https://.';
}

function checked_entry($posted, &$problems)
{
    $rules = ['name' => ['Your name', 1, 80], 'email' => ['The e-mail address', 0, 254],
              'homepage' => ['The homepage', 0, 2000], 'town' => ['The hometown', 0, 80],
              'message' => ['The message', 1, 4000]];
    $checked = [];
    $problems = [];
    foreach ($rules as $field => [$label, $shortest, $longest]) {
        $value = checked_text($posted[$field], $label, $shortest, $longest, $field === 'message', $ok);
        if (!$ok) {
            $problems[] = $value;
            continue;
        }
        if ($field === 'email' && $value !== '' && !preg_match('/^[^@]+@[^@]+$/', $value)) {
            $problems[] = 'The e-mail address needs one "@" with text before and after it.';
        }
        if ($field === 'homepage' && $value !== '' && ($problem = homepage_problem($value, $value)) !== null) {
            $problems[] = $problem;
        }
        $checked[$field] = $value;
    }
    return $checked;
}

function problems_page($problems, $posted, $parts)
{
    $html = "<h1>Please check your entry</h1>\n<p>The entry was not added:</p>\n<ul class=\"guestbook-problems\">\n";
    foreach ($problems as $problem) {
        $html .= '<li>' . shown($problem) . "</li>\n";
    }
    $next = str_starts_with($_SERVER['SCRIPT_NAME'] ?? '', '/') ? $_SERVER['SCRIPT_NAME'] : '/cgi-bin/confirm';
    $html .= "</ul>\n<p>Change what is listed and send the entry again.</p>\n<form method=\"post\" action=\""
        . shown($next) . "\" accept-charset=\"utf-8\" class=\"guestbook-retry\">\n";
    foreach (['name' => 'Your name', 'email' => 'E-mail address', 'homepage' => 'Homepage',
              'town' => 'Hometown'] as $name => $label) {
        $html .= "<label for=\"$name\">$label</label>\n<input type=\"text\" id=\"$name\" name=\"$name\" value=\""
            . shown($posted[$name]) . "\">\n";
    }
    $html .= "<label for=\"message\">Message</label>\n<textarea id=\"message\" name=\"message\" rows=\"6\">"
        . shown($posted['message']) . "</textarea>\n"
        . "<button type=\"submit\" name=\"pushbutton\" value=\"Update\">Update</button>\n"
        . "</form>\n<p><a href=\"/\">Back to the entry form</a></p>\n";
    respond(422, $parts, $html);
}

// The address as inet_pton packs it, false when it is none; an IPv4-mapped
// IPv6 address counts as its IPv4 address.
function packed_address($text)
{
    $packed = @inet_pton(trim($text, " \t"));
    if ($packed !== false && strlen($packed) === 16 && str_starts_with($packed, str_repeat("\0", 10) . "\xff\xff")) {
        return substr($packed, 12);
    }
    return $packed;
}

function network_text($packed)
{
    if (strlen($packed) === 4) {
        return inet_ntop(substr($packed, 0, 3) . "\0") . '/24';
    }
    return inet_ntop(substr($packed, 0, 6) . str_repeat("\0", 10)) . '/48';
}

// The client's network: the first hop from the right of X-Forwarded-For
// that is not a trusted proxy, when REMOTE_ADDR is one.
function network($settings)
{
    $remote = packed_address($_SERVER['REMOTE_ADDR'] ?? '');
    if ($remote === false) {
        return 'unknown';
    }
    $trusted = $settings['trusted_proxies'];
    if (!in_array($remote, $trusted, true)) {
        return network_text($remote);
    }
    foreach (array_reverse(explode(',', $_SERVER['HTTP_X_FORWARDED_FOR'] ?? '')) as $hop) {
        if (trim($hop, " \t") === '') {
            continue;
        }
        $client = packed_address($hop);
        if ($client === false) {
            return 'unknown';
        }
        if (!in_array($client, $trusted, true)) {
            return network_text($client);
        }
    }
    return network_text($remote);
}

function held($entry, $settings)
{
    if ($settings['moderation'] === 'hold'
        || preg_match_all('~https?://|(?<!//)www\.~i', $entry['message']) > max($settings['max_links'], 0)) {
        return true;
    }
    $text = strtolower(implode("\n", $entry));
    foreach ($settings['blocked_words'] as $word) {
        if (str_contains($text, $word)) {
            return true;
        }
    }
    return false;
}

// The wait, in seconds, until the network is under `limit` entries within
// `window` again; 0 when it is under it now.
function rate_wait($db, $network, $at, $window, $limit)
{
    $count = $db->prepare('SELECT count(*) FROM entries WHERE network = ? AND created > ?');
    $count->execute([$network, $at - $window]);
    $entries = (int) $count->fetchColumn();
    if ($entries < $limit) {
        return 0;
    }
    $leaving = $db->prepare('SELECT created FROM entries WHERE network = ? AND created > ?'
        . ' ORDER BY created LIMIT 1 OFFSET ?');
    $leaving->execute([$network, $at - $window, $entries - max($limit, 0)]);
    $created = $leaving->fetchColumn();
    return min(max(($created === false ? $at : (int) $created) + $window - $at, 1), $window);
}

// Stores the entry unless a rule refuses it: [id, state, seconds to wait].
function submitted($db, $entry, $network, $state, $settings)
{
    // As the engines do: SQLite's writers take turns for the whole
    // database, PostgreSQL's for the network, under an advisory lock.
    $postgresql = is_postgresql($db);
    $db->exec($postgresql ? 'BEGIN' : 'BEGIN IMMEDIATE');
    try {
        if ($postgresql) {
            $db->prepare('SELECT pg_advisory_xact_lock(7216, hashtext(?))')->execute([$network]);
        }
        $at = time();
        $earlier = $db->prepare('SELECT id, state FROM entries WHERE network = ? AND created > ?'
            . ' AND name = ? AND message = ? ORDER BY id DESC LIMIT 1');
        $earlier->execute([$network, $at - 86400, $entry['name'], $entry['message']]);
        $found = $earlier->fetch(PDO::FETCH_NUM);
        $earlier->closeCursor();
        if ($found) {
            $db->exec('COMMIT');
            return [(int) $found[0], $found[1], 0];
        }
        $wait = max(rate_wait($db, $network, $at, 600, $settings['entries_per_10_minutes']),
                    rate_wait($db, $network, $at, 86400, $settings['entries_per_day']));
        if ($wait > 0) {
            $db->exec('COMMIT');
            return [0, $state, $wait];
        }
        $insert = $db->prepare('INSERT INTO entries (created, name, email, homepage, town, message, network,'
            . ' state) VALUES (?, ?, ?, ?, ?, ?, ?, ?)' . ($postgresql ? ' RETURNING id' : ''));
        $insert->execute([$at, $entry['name'], $entry['email'], $entry['homepage'], $entry['town'],
                          $entry['message'], $network, $state]);
        $id = (int) ($postgresql ? $insert->fetchColumn() : $db->lastInsertId());
        // On PostgreSQL the serial is split into stripes, one for each session.
        $db->prepare('UPDATE changes SET serial = serial + 1, time = ' . ($postgresql
            ? 'greatest(time, ?) WHERE stripe = mod(pg_backend_pid(), 64) + 1' : 'max(time, ?) WHERE only_row = 1'))
            ->execute([$at]);
        $db->exec('COMMIT');
        return [$id, $state, 0];
    } catch (PDOException $e) {
        try {
            $db->exec('ROLLBACK');  // a kept connection must not stay in the transaction
        } catch (PDOException) {
        }
        throw $e;
    }
}

function confirm_page()
{
    $settings = settings();
    $parts = site_template($settings) ?? built_in_template();
    if ($_SERVER['REQUEST_METHOD'] !== 'POST') {
        plain_page(405, $parts, 'Method not allowed', 'Entries are added only by the guestbook\'s form (POST).',
                   ['Allow: POST']);
    }
    if (strtolower(trim(explode(';', $_SERVER['CONTENT_TYPE'] ?? '')[0], " \t"))
        !== 'application/x-www-form-urlencoded') {
        plain_page(415, $parts, 'Unsupported form data',
                   'The entry must be sent as application/x-www-form-urlencoded.');
    }
    $length = $_SERVER['CONTENT_LENGTH'] ?? '';
    if (!preg_match('/^[0-9]+$/', $length)) {
        plain_page(411, $parts, 'Length required', 'The entry must be sent with its length.');
    }
    if (strlen(ltrim($length, '0')) > 6 || (int) $length > 65536) {
        plain_page(413, $parts, 'Entry too large', 'The entry is larger than 64 KiB.');
    }
    $body = (int) $length === 0 ? '' : file_get_contents('php://input', false, null, 0, (int) $length);
    if (strlen($body) !== (int) $length) {
        plain_page(400, $parts, 'Entry incomplete', 'Less of the entry arrived than its length says.');
    }
    $posted = posted_form($body, $parts);
    $entry = checked_entry($posted, $problems);
    if ($problems) {
        problems_page($problems, $posted, $parts);
    }
    $why = 'Your entry could not be added just now. Please try again later.';
    $db = database($settings, $parts, $why);
    try {
        [$id, $state, $wait] = submitted($db, $entry, network($settings), held($entry, $settings) ? 'held'
                                                                                                   : 'published',
                                         $settings);
    } catch (PDOException $e) {
        unavailable($settings, $parts, $why, 'cannot store an entry: ' . $e->getMessage());
    }
    if ($wait > 0) {
        plain_page(429, $parts, 'Too many entries', 'Several entries have come from your network in a short time.'
            . ' Please try again in ' . intdiv($wait + 59, 60) . ' minutes.', ["Retry-After: $wait"]);
    }
    $url = $settings['list_url'];
    $location = $state === 'published' ? "$url#entry-$id" : $url . (str_contains($url, '?') ? '&' : '?') . 'review';
    respond(303, ["<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Added</title></head><body>",
                  "</body></html>\n"], '<p><a href="' . shown($location) . '">Your entry</a></p>', ["Location: $location"]);
}

if (($_SERVER['GUESTBOOK_PAGE'] ?? '') === 'confirm') {
    confirm_page();
}
list_page();
