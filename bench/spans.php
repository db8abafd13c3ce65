<?php
// Span scaling and memory per span. Usage:
//   php spans.php open N FLAGS nested|same   -> "open_ms close_ms"
//       N spans opened at once, one call, then all closed (nested: last
//       opened first; same: in the order they were opened)
//   php spans.php rounds N FLAGS ROUNDS      -> "bytes_per_span rss1_mb ... rssR_mb"
//       ROUNDS rounds of N spans holding one call each, each round followed
//       by callvane_reset(); RSS after every reset
//   php spans.php first BYTES                -> "first_call_us"
//       wall time of the first call after enabling a span with a name of
//       BYTES bytes (the trace before it ended: the span container exists)

function rss(): int { $s = explode(' ', file_get_contents('/proc/self/statm')); return (int)$s[1] * 4096; }
function f(): int { return 1; }

switch ($argv[1]) {
    case 'open':
        $n = (int)$argv[2]; $flags = (int)$argv[3]; $nested = $argv[4] === 'nested';
        $t0 = hrtime(true);
        for ($i = 0; $i < $n; $i++) callvane_enable("s$i", $flags);
        $t1 = hrtime(true);
        f();
        $t2 = hrtime(true);
        if ($nested) { for ($i = $n - 1; $i >= 0; $i--) callvane_disable("s$i"); }
        else { for ($i = 0; $i < $n; $i++) callvane_disable("s$i"); }
        $t3 = hrtime(true);
        printf("%.1f %.1f\n", ($t1 - $t0) / 1e6, ($t3 - $t2) / 1e6);
        break;
    case 'rounds':
        $n = (int)$argv[2]; $flags = (int)$argv[3]; $rounds = (int)$argv[4];
        callvane_enable('warm', $flags); f(); callvane_disable('warm'); callvane_reset();
        $base = rss();
        $out = [];
        $per = 0;
        for ($r = 0; $r < $rounds; $r++) {
            for ($i = 0; $i < $n; $i++) { callvane_enable("s$i", $flags); f(); callvane_disable("s$i"); }
            if ($r === 0) $per = (rss() - $base) / $n;
            callvane_reset();
            $out[] = sprintf("%.1f", rss() / 1048576);
        }
        printf("%.0f %s\n", $per, implode(' ', $out));
        break;
    case 'first':
        $name = str_repeat('n', (int)$argv[2]);
        callvane_enable($name, CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME);
        callvane_disable($name);
        callvane_enable($name, CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME);
        $t0 = hrtime(true);
        f();
        $t1 = hrtime(true);
        callvane_disable($name);
        printf("%.1f\n", ($t1 - $t0) / 1e3);
        break;
}
