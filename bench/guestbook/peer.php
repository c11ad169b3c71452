<?php
// The guestbook's list page and next step as a PHP site would write them, to
// compare with quillnote's programs through the same web server: the same
// settings file, the same checks, the same queries in the same transactions
// and the same escaping, with PDO's SQLite driver. nginx says which page to
// answer in GUESTBOOK_PAGE ("list" or "confirm") and where the settings are
// in QUILLNOTE_CONFIG.

const TRIMMED = " \t\r\n\f\v";

function settings()
{
    $settings = [
        'database' => '', 'list_url' => '/cgi-bin/guestbook', 'site_template' => '', 'page_size' => 20,
        'moderation' => 'publish', 'max_links' => 2, 'entries_per_10_minutes' => 3, 'entries_per_day' => 20,
        'blocked_words' => [], 'trusted_proxies' => [], 'busy_timeout_ms' => 5000, 'retry_after' => 30,
    ];
    $lines = @file($_SERVER['QUILLNOTE_CONFIG'] ?? '/etc/quillnote/quillnote.conf', FILE_IGNORE_NEW_LINES);
    if ($lines === false) {
        fail_internal('the settings file cannot be read');
    }
    foreach ($lines as $number => $line) {
        $line = trim($line, TRIMMED);
        if ($line === '' || $line[0] === '#') {
            continue;
        }
        $parts = explode('=', $line, 2);
        $key = trim($parts[0], TRIMMED);
        if (count($parts) !== 2 || !array_key_exists($key, $settings)) {
            fail_internal('line ' . ($number + 1) . ' of the settings file is not a known key = value');
        }
        $value = trim($parts[1], TRIMMED);
        if ($key === 'blocked_words' || $key === 'trusted_proxies') {
            foreach (explode(',', $value) as $word) {
                $word = trim($word, TRIMMED);
                if ($word !== '') {
                    $settings[$key][] = $key === 'blocked_words' ? strtolower($word) : $word;
                }
            }
        } elseif (is_int($settings[$key])) {
            if (!preg_match('/^[0-9]+$/', $value)) {
                fail_internal("$key is not a number");
            }
            $settings[$key] = (int) $value;
        } else {
            $settings[$key] = $value;
        }
    }
    if ($settings['database'] === '') {
        fail_internal('no database is set');
    }
    return $settings;
}

function database($settings)
{
    try {
        $db = new PDO('sqlite:' . $settings['database'], null, null, [
            PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
            PDO::ATTR_PERSISTENT => true,
            PDO::ATTR_TIMEOUT => max(1, intdiv($settings['busy_timeout_ms'], 1000)),
        ]);
        $db->exec('PRAGMA synchronous = FULL');
        return $db;
    } catch (PDOException $e) {
        unavailable($settings, $e);
    }
}

function shown($text)
{
    return strtr(htmlspecialchars($text, ENT_COMPAT | ENT_HTML401 | ENT_SUBSTITUTE, 'UTF-8'), ["'" => '&#39;']);
}

function page($status, $title, $body, $settings = null, $headers = [])
{
    http_response_code($status);
    header('Content-Type: text/html; charset=UTF-8');
    foreach ($headers as $line) {
        header($line);
    }
    [$top, $bottom] = site_template($settings);
    echo $top, '<h1>', shown($title), "</h1>\n", $body, $bottom;
    exit;
}

// The site's header and footer: its template split at the entries' marker.
function site_template($settings)
{
    $fallback = ["<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n<title>Guestbook</title>\n"
        . "</head>\n<body>\n", "</body>\n</html>\n"];
    if ($settings === null || $settings['site_template'] === '') {
        return $fallback;
    }
    $template = @file_get_contents($settings['site_template']);
    if ($template === false) {
        fail_internal('the site template cannot be read');
    }
    $parts = explode("<!-- entries -->\n", $template, 2);
    return count($parts) === 2 ? $parts : [$template, ''];
}

function fail_internal($cause)
{
    error_log("guestbook: $cause");
    page(500, 'Internal error', "<p>The guestbook is not set up correctly.</p>\n");
}

function unavailable($settings, $e)
{
    error_log('guestbook: the database cannot serve: ' . $e->getMessage());
    page(503, 'Try again later', "<p>The guestbook cannot take entries right now. Please try again later.</p>\n",
         $settings, ['Retry-After: ' . $settings['retry_after']]);
}

// --- The list page --------------------------------------------------------------

function entry_html($entry)
{
    $html = '<li id="entry-' . $entry['id'] . '"><p class="byline"><span class="name">' . shown($entry['name'])
        . '</span>';
    if ($entry['town'] !== '') {
        $html .= ', <span class="town">' . shown($entry['town']) . '</span>';
    }
    $html .= ', <time datetime="' . gmdate('Y-m-d\TH:i:s\Z', $entry['created']) . '">'
        . gmdate('j M Y, H:i', $entry['created']) . " UTC</time></p>\n";
    if (preg_match('~^https?://~i', $entry['homepage'])) {
        $url = shown($entry['homepage']);
        $html .= "<p class=\"homepage\"><a href=\"$url\" rel=\"nofollow ugc noopener\">$url</a></p>\n";
    }
    return $html . '<p class="message">' . str_replace("\n", "<br>\n", shown($entry['message'])) . "</p></li>\n";
}

function list_page()
{
    $settings = settings();
    if ($_SERVER['REQUEST_METHOD'] !== 'GET' && $_SERVER['REQUEST_METHOD'] !== 'HEAD') {
        page(405, 'Method not allowed', "<p>This page can only be read.</p>\n", $settings, ['Allow: GET, HEAD']);
    }
    parse_str($_SERVER['QUERY_STRING'] ?? '', $query);
    if (isset($query['held'])) {
        page(200, 'Thank you', "<p>Your entry awaits review and will be shown once it is approved.</p>\n",
             $settings);
    }
    $before = PHP_INT_MAX;
    if (isset($query['before'])) {
        if (!is_string($query['before']) || !preg_match('/^[1-9][0-9]{0,17}$/', $query['before'])) {
            page(400, 'Bad request', "<p>That page does not exist.</p>\n", $settings);
        }
        $before = (int) $query['before'];
    }
    $size = $settings['page_size'];
    $db = database($settings);
    try {
        $change = $db->query('SELECT serial, time FROM changes WHERE only_row = 1')->fetch(PDO::FETCH_NUM);
        $tag = '"' . $change[0] . '"';
        $modified = gmdate('D, d M Y H:i:s', $change[1]) . ' GMT';
        if (($_SERVER['HTTP_IF_NONE_MATCH'] ?? '') === $tag) {
            http_response_code(304);
            header("ETag: $tag");
            header("Last-Modified: $modified");
            exit;
        }
        $list = $db->prepare('SELECT id, created, name, email, homepage, town, message, network, state'
            . " FROM entries WHERE state = 'published' AND id < ? ORDER BY id DESC LIMIT ?");
        $list->execute([$before, $size + 1]);
        $entries = $list->fetchAll(PDO::FETCH_ASSOC);
        $newer = [];
        if ($before !== PHP_INT_MAX && $entries) {
            $ids = $db->prepare("SELECT id FROM entries WHERE state = 'published' AND id > ? ORDER BY id LIMIT ?");
            $ids->execute([$entries[0]['id'], $size + 1]);
            $newer = $ids->fetchAll(PDO::FETCH_COLUMN);
        }
    } catch (PDOException $e) {
        unavailable($settings, $e);
    }
    $url = shown($settings['list_url']);
    $html = "<ol class=\"entries\">\n";
    foreach (array_slice($entries, 0, $size) as $entry) {
        $html .= entry_html($entry);
    }
    $html .= "</ol>\n<p class=\"pages\">";
    if (count($entries) > $size) {
        $html .= "<a href=\"$url?before=" . $entries[$size - 1]['id'] . '" rel="next">Older entries</a>';
    }
    if ($newer) {
        $target = count($newer) > $size ? "$url?before=" . ($newer[$size - 1] + 1) : $url;
        $html .= " <a href=\"$target\" rel=\"prev\">Newer entries</a>";
    }
    $html .= "</p>\n";
    page(200, 'Guestbook', $html, $settings, ["ETag: $tag", "Last-Modified: $modified"]);
}

// --- The next step --------------------------------------------------------------

function characters($text)
{
    return preg_match_all('/./su', $text);
}

// The client's network: the address that the first untrusted hop names,
// truncated to /24 or /48.
function network($settings)
{
    $address = $_SERVER['REMOTE_ADDR'] ?? '';
    $hops = array_map(fn($hop) => trim($hop, TRIMMED), explode(',', $_SERVER['HTTP_X_FORWARDED_FOR'] ?? ''));
    while (in_array($address, $settings['trusted_proxies'], true) && $hops && end($hops) !== '') {
        $address = array_pop($hops);
    }
    $packed = @inet_pton($address);
    if ($packed === false) {
        return '';
    }
    if (strlen($packed) === 4) {
        return inet_ntop(substr($packed, 0, 3) . "\0") . '/24';
    }
    return inet_ntop(substr($packed, 0, 6) . str_repeat("\0", 10)) . '/48';
}

function refuse($status, $title, $problems, $settings, $values = [], $headers = [])
{
    $html = "<ul class=\"problems\">\n";
    foreach ($problems as $problem) {
        $html .= '<li>' . shown($problem) . "</li>\n";
    }
    $html .= "</ul>\n";
    if ($values) {
        $html .= "<dl class=\"values\">\n";
        foreach ($values as $name => $value) {
            $html .= '<dt>' . shown($name) . '</dt><dd>' . shown($value) . "</dd>\n";
        }
        $html .= "</dl>\n";
    }
    page($status, $title, $html . "<p><a href=\"javascript:history.back()\">Go back</a> and try again.</p>\n",
         $settings, $headers);
}

function checked_values($body, $settings)
{
    $fields = ['name' => null, 'email' => null, 'homepage' => null, 'town' => null, 'message' => null,
               'pushbutton' => null];
    foreach ($body === '' ? [] : explode('&', $body) as $pair) {
        $parts = explode('=', $pair, 2);
        $name = urldecode($parts[0]);
        if (!array_key_exists($name, $fields) || $fields[$name] !== null) {
            $why = array_key_exists($name, $fields) ? 'appears more than once' : 'is not a field of this form';
            refuse(400, 'Bad request', ['The field "' . $name . "\" $why."], $settings);
        }
        $fields[$name] = urldecode($parts[1] ?? '');
    }
    unset($fields['pushbutton']);
    $limits = ['name' => [1, 80], 'email' => [0, 254], 'homepage' => [0, 2000], 'town' => [0, 80],
               'message' => [1, 4000]];
    $values = [];
    $problems = [];
    foreach ($fields as $name => $value) {
        $value = $value ?? '';
        if (!preg_match('//u', $value)) {
            $problems[] = "The $name is not valid UTF-8 text.";
            $values[$name] = $value;
            continue;
        }
        $value = trim($value, TRIMMED);
        if ($name === 'message') {
            $value = str_replace(["\r\n", "\r"], "\n", $value);
        }
        $values[$name] = $value;
        $controls = $name === 'message' ? '/[\x00-\x09\x0b-\x1f\x7f\x{80}-\x{9f}]/u' : '/[\x00-\x1f\x7f\x{80}-\x{9f}]/u';
        if (preg_match($controls, $value)) {
            $problems[] = "The $name holds control characters.";
        }
        [$least, $most] = $limits[$name];
        $length = characters($value);
        if ($length < $least) {
            $problems[] = "The $name is missing.";
        } elseif ($length > $most) {
            $problems[] = "The $name is longer than $most characters.";
        }
    }
    if ($values['email'] !== '' && !preg_match('/^[^@]+@[^@]+$/', $values['email'])) {
        $problems[] = 'The e-mail address needs one "@" with text on both sides.';
    }
    $homepage = $values['homepage'];
    if ($homepage !== '' && !preg_match('~^https?://~i', $homepage)) {
        if (preg_match('/^[a-z][a-z0-9+.-]*:(?![0-9])/i', $homepage)) {
            $problems[] = 'The homepage must be an http or https address.';
        } else {
            $values['homepage'] = 'http://' . $homepage;
        }
    }
    if ($problems) {
        refuse(422, 'Please check your entry', $problems, $settings, $values);
    }
    return $values;
}

function held($values, $settings)
{
    if ($settings['moderation'] === 'hold'
        || preg_match_all('~https?://~i', $values['message']) > $settings['max_links']) {
        return true;
    }
    $text = strtolower(implode("\n", $values));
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

function confirm_page()
{
    $settings = settings();
    if ($_SERVER['REQUEST_METHOD'] !== 'POST') {
        page(405, 'Method not allowed', "<p>Entries are sent with the form.</p>\n", $settings, ['Allow: POST']);
    }
    if (strtolower(trim(explode(';', $_SERVER['CONTENT_TYPE'] ?? '')[0], TRIMMED))
        !== 'application/x-www-form-urlencoded') {
        page(415, 'Unsupported form', "<p>The form must be sent URL-encoded.</p>\n", $settings);
    }
    $length = $_SERVER['CONTENT_LENGTH'] ?? '';
    if (!preg_match('/^[0-9]+$/', $length)) {
        page(411, 'Length required', "<p>The form's length is missing.</p>\n", $settings);
    }
    if ((int) $length > 65536) {
        page(413, 'Entry too large', "<p>The form is larger than 64 KiB.</p>\n", $settings);
    }
    $body = file_get_contents('php://input', false, null, 0, (int) $length);
    $values = checked_values($body, $settings);
    $network = network($settings);
    if ($network === '') {
        page(400, 'Bad request', "<p>The client's address cannot be read.</p>\n", $settings);
    }
    $state = held($values, $settings) ? 'held' : 'published';
    $db = database($settings);
    try {
        $db->exec('BEGIN IMMEDIATE');
        $at = time();
        $earlier = $db->prepare('SELECT id, state FROM entries WHERE network = ? AND created > ?'
            . ' AND name = ? AND message = ? ORDER BY id DESC LIMIT 1');
        $earlier->execute([$network, $at - 86400, $values['name'], $values['message']]);
        $found = $earlier->fetch(PDO::FETCH_NUM);
        $earlier->closeCursor();
        $wait = 0;
        if ($found) {
            [$id, $state] = [(int) $found[0], $found[1]];
        } else {
            $wait = max(rate_wait($db, $network, $at, 600, $settings['entries_per_10_minutes']),
                        rate_wait($db, $network, $at, 86400, $settings['entries_per_day']));
        }
        if (!$found && $wait === 0) {
            $insert = $db->prepare('INSERT INTO entries (created, name, email, homepage, town, message, network,'
                . ' state) VALUES (?, ?, ?, ?, ?, ?, ?, ?)');
            $insert->execute([$at, $values['name'], $values['email'], $values['homepage'], $values['town'],
                              $values['message'], $network, $state]);
            $id = (int) $db->lastInsertId();
            $db->prepare('UPDATE changes SET serial = serial + 1, time = max(time, ?) WHERE only_row = 1')
                ->execute([$at]);
        }
        $db->exec('COMMIT');
    } catch (PDOException $e) {
        try {
            $db->exec('ROLLBACK');  // a kept connection must not stay in the transaction
        } catch (PDOException) {
        }
        unavailable($settings, $e);
    }
    if ($wait > 0) {
        refuse(429, 'Too many entries', ['Too many entries came from your network. Please wait a while.'],
               $settings, [], ["Retry-After: $wait"]);
    }
    $target = $state === 'published' ? $settings['list_url'] . "#entry-$id" : $settings['list_url'] . '?held';
    page(303, 'Thank you', '<p><a href="' . shown($target) . "\">Go on</a>.</p>\n", $settings,
         ["Location: $target"]);
}

if (($_SERVER['GUESTBOOK_PAGE'] ?? '') === 'confirm') {
    confirm_page();
}
list_page();
