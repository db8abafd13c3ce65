<?php
// The request of the php-fpm benchmark: about 3,000 PHP calls inside one
// span, then the profile as a string, as a request of an instrumented
// application would do it. The profiler to use comes from the pool's
// environment (BENCH_MODE): plain | callvane-0 | callvane-wall |
// tideways-cpumem | tideways-wall.

final class Item {
    public function __construct(private int $id, private string $name) {}
    public function id(): int { return $this->id; }
    public function name(): string { return $this->name; }
}

final class Repository {
    private array $items = [];
    public function add(Item $i): void { $this->items[$i->id()] = $i; }
    public function find(int $id): ?Item { return $this->items[$id] ?? null; }
}

final class View {
    public function row(Item $i): string { return '<li>' . htmlspecialchars($i->name()) . '</li>'; }
    public function sep(): string { return "\n"; }
}

function handle_request(): string {
    $repo = new Repository();
    $view = new View();
    for ($i = 0; $i < 300; $i++) {
        $repo->add(new Item($i, 'item ' . $i));       // __construct, add, id
    }
    $out = '';
    for ($i = 0; $i < 300; $i++) {
        $item = $repo->find($i);                       // find
        $out .= $view->row($item);                     // row, htmlspecialchars, name
        $out .= str_pad((string) $item->id(), 4);      // id, str_pad
        $out .= $view->sep();                          // sep
    }
    return $out;                                       // 3,000 calls in all
}

$mode = getenv('BENCH_MODE') ?: 'plain';
switch ($mode) {
    case 'callvane-0': callvane_enable('request', 0); break;
    case 'callvane-wall': callvane_enable('request', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME); break;
    case 'tideways-cpumem': tideways_xhprof_enable(TIDEWAYS_XHPROF_FLAGS_CPU | TIDEWAYS_XHPROF_FLAGS_MEMORY); break;
    case 'tideways-wall': tideways_xhprof_enable(0); break;
}
$body = handle_request();
$profile = '';
switch ($mode) {
    case 'callvane-0': case 'callvane-wall':
        callvane_disable('request');
        $profile = callvane_get_data();
        break;
    case 'tideways-cpumem': case 'tideways-wall':
        $profile = serialize(tideways_xhprof_disable());
        break;
}
header('X-Profile-Bytes: ' . strlen($profile));
echo strlen($body), "\n";
