<?php
// Per-trace fixed cost: one process loops enable -> work -> disable -> payload
// -> reset. Usage: php trace_cost.php MODE TRACES
// MODE: callvane (PRECISE_CLOCK|WALL_TIME) | tideways (wall mode; its result
// serialised in place of a payload). Prints "enable_us disable_us payload_us bytes".

function leaf(int $i): int { return $i + 1; }
function work(): int { $s = 0; for ($i = 0; $i < 20; $i++) { $s += leaf($i); } return $s; }

$mode = $argv[1];
$n = (int)$argv[2];
$te = $td = $tp = 0;
$bytes = 0;
for ($k = 0; $k < $n; $k++) {
    if ($mode === 'callvane') {
        $a = hrtime(true);
        callvane_enable('request', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME);
        $b = hrtime(true);
        work();
        $c = hrtime(true);
        callvane_disable('request');
        $d = hrtime(true);
        $p = callvane_get_data();
        $e = hrtime(true);
        callvane_reset();
    } else {
        $a = hrtime(true);
        tideways_xhprof_enable(0);
        $b = hrtime(true);
        work();
        $c = hrtime(true);
        $r = tideways_xhprof_disable();
        $d = hrtime(true);
        $p = serialize($r);
        $e = hrtime(true);
    }
    $te += $b - $a;
    $td += $d - $c;
    $tp += $e - $d;
    $bytes = strlen($p);
}
printf("%.3f %.3f %.3f %d\n", $te / $n / 1e3, $td / $n / 1e3, $tp / $n / 1e3, $bytes);
