<?php
// A second, independent client: PHP's xmlrpc extension over a plain HTTP
// stream that keeps the Quillmere session cookie.
// Usage: php rpc_client.php URL ADMIN PASSWORD SAVE_DIR
// Exits 0 when every check held; prints each failed check.

[$url, $admin, $password, $saveDir] = array_slice($argv, 1, 4);
$cookie = null;
$saved = 0;
$failures = 0;

function call(string $method, array $params = [])
{
    global $url, $cookie, $saved, $saveDir;
    $request = xmlrpc_encode_request($method, $params, ['encoding' => 'utf-8']);
    $headers = "Content-Type: text/xml\r\n";
    if ($cookie !== null) {
        $headers .= "Cookie: Quillmere=$cookie\r\n";
    }
    $context = stream_context_create(['http' => [
        'method' => 'POST', 'header' => $headers, 'content' => $request, 'ignore_errors' => true,
    ]]);
    $body = file_get_contents($url, false, $context);
    foreach ($http_response_header as $line) {
        if (preg_match('/^Set-Cookie:\s*Quillmere=([A-Z]{16})/i', $line, $m)) {
            $cookie = $m[1];
        }
    }
    file_put_contents(sprintf('%s/php-%03d.xml', $saveDir, ++$saved), $body);
    return xmlrpc_decode($body, 'utf-8');
}

function check(bool $condition, string $what): void
{
    global $failures;
    if (!$condition) {
        $failures++;
        echo "FAILED: $what\n";
    }
}

$names = call('quillmere.ListMethods');
check(is_array($names) && count($names) == 67, 'ListMethods gives 67 names');
check(is_array($names) && $names[0] == 'quillmere.ListMethods', 'the first name is ListMethods');

$fault = call('quillmere.ListFilterExt');
check(is_array($fault) && xmlrpc_is_fault($fault) && $fault['faultCode'] == 2, 'ListFilterExt needs a log-on');

$before = $cookie;
check(call('quillmere.Logon', [$admin, $password]) === 0, 'Logon answers 0');
check($cookie !== null && $cookie !== $before, 'the log-on sets a new cookie');

$extensions = call('quillmere.ListFilterExt');
check(is_array($extensions) && count($extensions) == 23 && $extensions[0] == 'docx' && $extensions[22] == 'text',
      'ListFilterExt gives the 23 extensions');

check(call('quillmere.Logout') === 0, 'Logout answers 0');
$fault = call('quillmere.ListFilterExt');
check(is_array($fault) && xmlrpc_is_fault($fault) && $fault['faultCode'] == 2
      && strpos($fault['faultString'], 'Logon required') === 0, 'ListFilterExt after Logout is refused');

echo "checks failed: $failures\n";
exit($failures ? 1 : 0);
