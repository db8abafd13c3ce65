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

// A few SQL statements on an in-memory SQLite database: the profile shows
// each call path with its normalised SQL (literals become "?"). Calls of one
// path share one node of the call tree, so each statement has a function.
function add_orders(PDO $db): void {
    $db->exec('CREATE TABLE orders (id INTEGER PRIMARY KEY, customer TEXT, total REAL)');
    $insert = $db->prepare('INSERT INTO orders (customer, total) VALUES (?, ?)');
    foreach (['ann' => 12.5, 'bob' => 7.25, 'cy' => 30.0] as $who => $total) {
        $insert->execute([$who, $total]);
    }
}
function big_orders(PDO $db): array {
    return $db->query('SELECT customer, total FROM orders WHERE total > 10 ORDER BY total DESC')->fetchAll();
}
function total_of(PDO $db): float {
    $one = $db->prepare("SELECT total FROM orders WHERE customer = 'bob'");
    $one->execute();
    return (float) $one->fetchColumn();
}

function fib(int $n): int { return $n < 2 ? $n : fib($n - 1) + fib($n - 2); }

callvane_enable('request', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME | CALLVANE_FLAG_CPU_TIME | CALLVANE_FLAG_PDO);
callvane_set_attribute('route', '/sample');
$repo = new Repo();
for ($i = 0; $i < 200; $i++) { $repo->add($i); }
for ($i = 0; $i < 50; $i++) { $repo->find($i * 3); }
$total = array_sum(array_map(fn($x) => $x * 2, range(1, 1000)));
fib(18);
$db = new PDO('sqlite::memory:');
add_orders($db);
big_orders($db);
total_of($db);
usleep(20000);
callvane_disable('request');

file_put_contents($argv[1] ?? 'php://stdout', callvane_get_data());
