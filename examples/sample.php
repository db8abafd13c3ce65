<?php
// A small program profiled by callvane: a span around some work, then the
// payload written to the file named by the first argument.
class Repo {
    private array $rows = [];
    public function add(int $i): void { $this->rows[] = ['id' => $i, 'name' => "row$i"]; }
    public function find(int $id): ?array {
        foreach ($this->rows as $r) { if ($r['id'] === $id) return $r; }
        return null;
    }
}

function fib(int $n): int { return $n < 2 ? $n : fib($n - 1) + fib($n - 2); }

callvane_enable('request', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME | CALLVANE_FLAG_CPU_TIME);
callvane_set_attribute('route', '/sample');
$repo = new Repo();
for ($i = 0; $i < 200; $i++) { $repo->add($i); }
for ($i = 0; $i < 50; $i++) { $repo->find($i * 3); }
$total = array_sum(array_map(fn($x) => $x * 2, range(1, 1000)));
fib(18);
usleep(20000);
callvane_disable('request');

file_put_contents($argv[1] ?? 'php://stdout', callvane_get_data());
