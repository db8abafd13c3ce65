<?php
// Payload cost for a profile of N distinct call paths: A call paths of two
// levels (a_i -> b_j) for every pair, plus their roots. Usage: php payload.php A B
$A = (int)$argv[1]; $B = (int)$argv[2];
$code = '';
for ($j = 0; $j < $B; $j++) { $code .= "function b$j() {}\n"; }
for ($i = 0; $i < $A; $i++) { $code .= "function a$i(\$B) { for (\$j = 0; \$j < \$B; \$j++) { \$f = 'b' . \$j; \$f(); } }\n"; }
eval($code);
callvane_enable('payload', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME);
for ($i = 0; $i < $A; $i++) { $f = 'a' . $i; $f($B); }
callvane_disable('payload');
$t0 = hrtime(true);
$data = callvane_get_data();
$t1 = hrtime(true);
printf("%d %.6f %d\n", $A * $B + $A, ($t1 - $t0) / 1e9, strlen($data));
