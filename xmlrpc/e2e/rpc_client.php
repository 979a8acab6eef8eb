<?php
// A second, independent client: PHP's xmlrpc extension (rpc_session.php).
// Usage: php rpc_client.php URL ADMIN PASSWORD SAVE_DIR
// Exits 0 when every check held; prints each failed check.

require __DIR__ . '/rpc_session.php';

[$url, $admin, $password, $saveDir] = array_slice($argv, 1, 4);
$rpc = new RpcSession($url, '', $saveDir);

$names = $rpc->call('quillmere.ListMethods');
check(is_array($names) && count($names) == 67, 'ListMethods gives 67 names');
check(is_array($names) && $names[0] == 'quillmere.ListMethods', 'the first name is ListMethods');

$fault = $rpc->call('quillmere.ListFilterExt');
check(is_array($fault) && xmlrpc_is_fault($fault) && $fault['faultCode'] == 2, 'ListFilterExt needs a log-on');

$before = $rpc->cookie;
$logon = $rpc->call('quillmere.Logon', [$admin, $password]);
check($logon === 0, "Logon answers 0: {$rpc->status} " . json_encode($logon));
check($rpc->cookie !== null && $rpc->cookie !== $before, 'the log-on sets a new cookie');

$extensions = $rpc->call('quillmere.ListFilterExt');
check(is_array($extensions) && count($extensions) == 23 && $extensions[0] == 'docx' && $extensions[22] == 'text',
      'ListFilterExt gives the 23 extensions');

check($rpc->call('quillmere.Logout') === 0, 'Logout answers 0');
$fault = $rpc->call('quillmere.ListFilterExt');
check(is_array($fault) && xmlrpc_is_fault($fault) && $fault['faultCode'] == 2
      && strpos($fault['faultString'], 'Logon required') === 0, 'ListFilterExt after Logout is refused');

finish();
