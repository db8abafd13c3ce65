<?php
// Call-heavy workloads for the overhead benchmark. Usage:
//   php workload.php WORKLOAD MODE
// MODE: plain | callvane-wall | callvane-wall-pdo | callvane-wallmem | callvane-cpumem | tideways-wall |
// tideways-mem | tideways-cpumem (plain is also used for "loaded, no span open"),
// or callvane-count FILE (a MEMORY span, its payload written to FILE).
// Prints "calls seconds peak-resident-KiB".

function rec(int $n): int { return $n === 0 ? 0 : 1 + rec($n - 1); }

final class Point {
    public function __construct(private float $x, private float $y) {}
    public function x(): float { return $this->x; }
    public function y(): float { return $this->y; }
    public function add(Point $o): Point { return new Point($this->x + $o->x(), $this->y + $o->y()); }
}

interface Handler { public function handle(array $req): array; }
final class Router {
    private array $routes = [];
    public function add(string $p, callable $h): void { $this->routes[$p] = $h; }
    public function dispatch(string $p, array $req): array { return ($this->routes[$p])($req); }
}
final class Middleware implements Handler {
    public function __construct(private Handler $next) {}
    public function handle(array $req): array { $req['seen'] = ($req['seen'] ?? 0) + 1; return $this->next->handle($req); }
}
final class App implements Handler {
    public function handle(array $req): array { return ['status' => 200, 'body' => strtoupper($req['path']), 'len' => strlen($req['path'])]; }
}

// Many small arrays and strings per call (allocation-heavy).
function build_rows(int $n): int {
    $rows = [];
    for ($j = 0; $j < $n; $j++) {
        $rows[] = ['id' => $j, 'name' => 'row' . $j, 'tags' => [$j, $j + 1]];
    }
    $out = '';
    foreach ($rows as $r) { $out .= $r['name'] . ','; }
    return strlen($out);
}

function run_workload(string $w): int {
    $calls = 0;
    switch ($w) {
        case 'recursion':
            for ($i = 0; $i < 2000; $i++) { rec(500); }
            $calls = 2000 * 501;
            break;
        case 'methods':
            $p = new Point(0, 0); $d = new Point(1, 2);
            $f = fn(Point $a) => $a->x();
            for ($i = 0; $i < 250000; $i++) { $p = $p->add($d); $f($p); }
            // add + __construct + x + y + closure + x
            $calls = 250000 * 6;
            break;
        case 'framework':
            $app = new Middleware(new Middleware(new App()));
            $r = new Router();
            $r->add('/a', fn(array $req) => $app->handle($req));
            for ($i = 0; $i < 200000; $i++) { $r->dispatch('/a', ['path' => 'abc' . ($i & 7)]); }
            // dispatch + closure + 3 handle + strtoupper + strlen
            $calls = 200000 * 7;
            break;
        case 'alloc':
            for ($i = 0; $i < 2000; $i++) { build_rows(100); }
            $calls = 2000;  // strlen compiles to an opcode, not a call
            break;
    }
    return $calls;
}

$w = $argv[1]; $mode = $argv[2];
$t0 = hrtime(true);
switch ($mode) {
    case 'callvane-wall': callvane_enable('bench', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME); break;
    // call detail on (PDO), but no traced function called: one cache probe per call
    case 'callvane-wall-pdo': callvane_enable('bench', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME | CALLVANE_FLAG_PDO); break;
    case 'callvane-wallmem': callvane_enable('bench', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME | CALLVANE_FLAG_MEMORY); break;
    case 'callvane-cpumem': case 'callvane-count': callvane_enable('bench', CALLVANE_FLAG_CPU_TIME | CALLVANE_FLAG_MEMORY); break;
    case 'tideways-wall': tideways_xhprof_enable(0); break;
    case 'tideways-mem': tideways_xhprof_enable(TIDEWAYS_XHPROF_FLAGS_MEMORY); break;
    case 'tideways-cpumem': tideways_xhprof_enable(TIDEWAYS_XHPROF_FLAGS_CPU | TIDEWAYS_XHPROF_FLAGS_MEMORY); break;
}
$calls = run_workload($w);
switch ($mode) {
    case 'callvane-wall': case 'callvane-wall-pdo': case 'callvane-wallmem': case 'callvane-cpumem': callvane_disable('bench'); break;
    case 'callvane-count': callvane_disable('bench'); file_put_contents($argv[3], callvane_get_data()); break;
    case 'tideways-wall': case 'tideways-mem': case 'tideways-cpumem': tideways_xhprof_disable(); break;
}
$t1 = hrtime(true);
preg_match('/VmHWM:\s+(\d+)/', (string) @file_get_contents('/proc/self/status'), $m);
printf("%d %.9f %d\n", $calls, ($t1 - $t0) / 1e9, (int) ($m[1] ?? 0));
