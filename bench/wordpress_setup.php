<?php
// Sets up the site of the WordPress benchmark, run once with the CLI:
//
//   php wordpress_setup.php SITE_DIR DB_PORT POSTS
//
// Creates the database on the MariaDB of 127.0.0.1:DB_PORT, runs the
// WordPress installer and writes POSTS posts (categories, tags, comments on
// every tenth post) from a fixed seed and fixed dates, so that every run
// builds the same site. Prints one JSON line: the id and title of the post
// page to fetch and the title of the newest post (the top of the front page).

if ($argc !== 4) {
    fwrite(STDERR, "usage: php wordpress_setup.php SITE_DIR DB_PORT POSTS\n");
    exit(2);
}
[, $site, $db_port, $posts] = $argv;
$db_port = (int) $db_port;
$posts = max(10, (int) $posts);

$db = new mysqli('127.0.0.1', 'wordpress', '', '', $db_port);
$db->query('CREATE DATABASE IF NOT EXISTS wordpress CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci');
$db->close();

define('WP_INSTALLING', true);
$_SERVER['HTTP_HOST'] = '127.0.0.1';  // the site's address is WP_HOME in wp-config.php
$_SERVER['REQUEST_URI'] = '/';
$_SERVER['SERVER_NAME'] = '127.0.0.1';
$_SERVER['SERVER_PORT'] = '80';
$_SERVER['REQUEST_METHOD'] = 'GET';
require $site . '/wp-load.php';
require_once ABSPATH . 'wp-admin/includes/upgrade.php';

// The installer tries a request to the site itself to see whether pretty
// permalinks work; nothing listens yet, and the benchmark uses ?p=ID links.
add_filter('pre_http_request', static fn () => new WP_Error('http_disabled', 'no HTTP during the set-up'));
// No mail about the new site either.
add_filter('pre_wp_mail', '__return_false');

$r = wp_install('callvane WordPress benchmark', 'admin', 'admin@example.invalid', true, '', 'bench-password-1');
if (!is_array($r) || empty($r['user_id'])) {
    fwrite(STDERR, "wp_install failed\n");
    exit(1);
}
update_option('permalink_structure', '');
update_option('posts_per_page', 10);
update_option('timezone_string', 'UTC');
wp_delete_post(1, true);  // "Hello world!", dated at install time

mt_srand(20240101);
$words = explode(' ', 'lantern harbor copper meadow signal river granite orchard beacon willow '
    . 'compass ember falcon glacier harvest island juniper kestrel lattice marble '
    . 'nectar obsidian pepper quarry rapids saffron thistle umber velvet walnut '
    . 'yarrow zephyr anchor bramble cinder dune estuary fennel grove heron '
    . 'indigo jasper kelp linden mosaic nutmeg opal pumice quill russet');
$pick = static function (int $n) use ($words): array {
    $out = [];
    for ($i = 0; $i < $n; $i++) {
        $out[] = $words[mt_rand(0, count($words) - 1)];
    }
    return $out;
};
$sentence = static function () use ($pick): string {
    return ucfirst(implode(' ', $pick(mt_rand(8, 16)))) . '.';
};

$categories = [];
foreach (['Travel', 'Kitchen', 'Garden', 'Workshop', 'Letters', 'Music', 'Maps', 'Notes'] as $name) {
    $categories[] = wp_insert_term($name, 'category')['term_id'];
}
$tags = [];
for ($i = 0; $i < 30; $i++) {
    $tags[] = 'tag-' . $words[$i];
}

$base = strtotime('2023-01-01 08:00:00 UTC');
$page_post = null;
$page_index = max(10, intdiv($posts * 3, 40) * 10);  // three quarters down, with comments
$newest_title = '';
for ($i = 1; $i <= $posts; $i++) {
    $title = ucwords(implode(' ', $pick(3))) . ' ' . $i;
    $paragraphs = [];
    for ($p = 0, $np = mt_rand(4, 8); $p < $np; $p++) {
        $text = '';
        for ($s = 0, $ns = mt_rand(3, 6); $s < $ns; $s++) {
            $text .= $sentence() . ' ';
        }
        $paragraphs[] = "<!-- wp:paragraph -->\n<p>" . trim($text) . "</p>\n<!-- /wp:paragraph -->";
    }
    $date = gmdate('Y-m-d H:i:s', $base + $i * 6 * 3600);
    $id = wp_insert_post([
        'post_title' => $title,
        'post_content' => implode("\n\n", $paragraphs),
        'post_excerpt' => '',
        'post_status' => 'publish',
        'post_author' => $r['user_id'],
        'post_date' => $date,
        'post_date_gmt' => $date,
        'post_category' => [$categories[$i % count($categories)]],
        'tags_input' => [$tags[$i % 30], $tags[($i * 7) % 30], $tags[($i * 13) % 30]],
    ], true);
    if (is_wp_error($id)) {
        fwrite(STDERR, "wp_insert_post failed: " . $id->get_error_message() . "\n");
        exit(1);
    }
    if ($i % 10 === 0) {
        for ($c = 1; $c <= 4; $c++) {
            wp_insert_comment([
                'comment_post_ID' => $id,
                'comment_author' => 'Reader ' . $c,
                'comment_author_email' => "reader$c@example.invalid",
                'comment_content' => $sentence() . ' ' . $sentence(),
                'comment_date' => gmdate('Y-m-d H:i:s', $base + $i * 6 * 3600 + $c * 600),
                'comment_date_gmt' => gmdate('Y-m-d H:i:s', $base + $i * 6 * 3600 + $c * 600),
                'comment_approved' => 1,
            ]);
        }
    }
    if ($i === $page_index) {
        $page_post = ['id' => $id, 'title' => $title];
    }
    $newest_title = $title;
}

echo json_encode([
    'post_id' => $page_post['id'],
    'post_title' => $page_post['title'],
    'front_title' => $newest_title,
    'wp_version' => $GLOBALS['wp_version'],
    'theme' => get_stylesheet(),
]), "\n";
