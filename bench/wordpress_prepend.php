<?php
// auto_prepend_file of the WordPress benchmark's callvane pools: one span
// over the whole request, closed at its very end, and the profile taken as
// an application that sends it somewhere would take it (here it is dropped).
// The pool's environment gives BENCH_MODE (callvane-0 | callvane-wall) and
// CALLVANE_BENCH_DUMP, a file that a request with ?callvane_dump=1 writes
// its profile to, for the benchmark's check of the payload.

callvane_enable('request', getenv('BENCH_MODE') === 'callvane-wall'
    ? CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME : 0);

register_shutdown_function(static function (): void {
    // Registered while the shutdown functions run, this one comes after all
    // of them, also those that WordPress registers during the request.
    register_shutdown_function(static function (): void {
        callvane_disable('request');
        $payload = callvane_get_data();
        $dump = getenv('CALLVANE_BENCH_DUMP');
        if (isset($_GET['callvane_dump']) && is_string($dump) && $dump !== '') {
            file_put_contents($dump, $payload);
        }
    });
});
