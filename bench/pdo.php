<?php
// One PDO::query on SQLite in memory, N times. Usage:
//   php pdo.php N MODE     MODE: none | wall | pdo
// none: no span; wall: a span with PRECISE_CLOCK|WALL_TIME (no call detail);
// pdo: the same span with PDO (call detail of the query and its statement).
// Prints "queries seconds".
$n = (int) $argv[1];
$mode = $argv[2];
$db = new PDO('sqlite::memory:');
$db->exec('CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, status TEXT)');
$db->exec("INSERT INTO users VALUES (42, 'ann', 'active')");
function one(PDO $db) { return $db->query("SELECT id, name FROM users WHERE id = 42 AND status = 'active'"); }
for ($i = 0; $i < 1000; $i++) { one($db); }  // warm up
if ($mode === 'wall') callvane_enable('bench', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME);
if ($mode === 'pdo') callvane_enable('bench', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME | CALLVANE_FLAG_PDO);
$t0 = hrtime(true);
for ($i = 0; $i < $n; $i++) { one($db); }
$t = (hrtime(true) - $t0) / 1e9;
if ($mode !== 'none') callvane_disable('bench');
echo $n, ' ', $t, "\n";
