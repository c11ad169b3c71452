<?php
// The confirmation page as a PHP site would write it, to compare with
// quillnote through the same web server: the same guestbook.cfg, template
// and form, the values taken from $_POST by position and escaped with
// htmlspecialchars, every line ending in CR LF.

function shown($value)
{
    return strtr(htmlspecialchars($value, ENT_COMPAT | ENT_HTML401, 'UTF-8'),
                 ["'" => '&#39;', "\r" => '&#13;', "\n" => '&#10;']);
}

$config = @file_get_contents('guestbook.cfg');
$template = false;
if ($config !== false && preg_match('/^\s*(\S*)/', $config, $word)) {
    $template = @file_get_contents($word[1] . 'confirm.html');
}
if ($template === false) {
    http_response_code(500);
    exit;
}

$values = array_pad(array_slice(array_values($_POST), 0, 5), 5, '');
[$name, $email, $homepage, $town, $message] = array_map('strval', $values);
if (stripos($homepage, 'http://') !== 0 && stripos($homepage, 'https://') !== 0) {
    $homepage = 'http://' . $homepage;
}
[$name, $email, $homepage, $town, $message] = array_map('shown', [$name, $email, $homepage, $town, $message]);

header('Content-type: text/html');
echo str_replace("\n", "\r\n", $template),
    "<FORM method=POST action=\"/cgi-bin/confirm\">\r\n",
    "<br>Name: $name<br>\r\n",
    "<INPUT TYPE=hidden NAME=name VALUE=\"$name\">\r\n",
    "<br>E-mail Address: <A href=\"mailto:$email\">$email</A><br>\r\n",
    "<INPUT TYPE=hidden NAME=email VALUE=\"$email\">\r\n",
    "<br>Homepage URL: <A href=\"$homepage\">$homepage</A><br>\r\n",
    "<INPUT TYPE=hidden NAME=homepage VALUE=\"$homepage\">\r\n",
    "<br>Hometown: $town<br>\r\n",
    "<INPUT TYPE=hidden NAME=town VALUE=\"$town\">\r\n",
    "<br>$message\r\n",
    "<INPUT TYPE=hidden NAME=message VALUE=\"$message\">\r\n",
    "<hr>\r\n",
    "<input type=\"submit\" name=\"pushbutton\" value=\"Update\">\r\n",
    "</FORM>\r\n",
    "</body>\r\n",
    "</html>\r\n";
