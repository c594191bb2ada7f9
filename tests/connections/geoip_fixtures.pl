#!/usr/bin/perl
# Small GeoIP databases for the reader's tests, written with the same MaxMind
# DB writer as the shipped ones:
#   <out>/country.mmdb       IPv4 and IPv6; one record without an English name,
#                            one whose code isn't two letters
#   <out>/country-ipv4.mmdb  IPv4 only
#   <out>/asn.mmdb           one organisation padded with spaces, one all spaces
#   <out>/swapped/           the country and AS files under each other's names
#   <out>/truncated/         the country file cut in half
#   <out>/asn-only/          the AS file alone
use strict;
use warnings;

use File::Copy qw(copy);
use File::Path qw(make_path);
use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: $0 <out folder>\n";
make_path("$out/swapped", "$out/truncated", "$out/asn-only");

my %types = (
    country                        => 'map',
    iso_code                       => 'utf8_string',
    names                          => 'map',
    en                             => 'utf8_string',
    de                             => 'utf8_string',
    autonomous_system_number       => 'uint32',
    autonomous_system_organization => 'utf8_string',
);

sub write_db {
    my ($path, $type, $version, @networks) = @_;
    my $tree = MaxMind::DB::Writer::Tree->new(
        ip_version               => $version,
        record_size              => 24,
        database_type            => $type,
        languages                => ['en'],
        description              => { en => 'test data' },
        map_key_type_callback    => sub { $types{ $_[0] } or die "no type for $_[0]\n" },
        remove_reserved_networks => 0,
    );
    while (my ($network, $record) = splice @networks, 0, 2) {
        $tree->insert_network($network, $record);
    }
    open my $fh, '>:raw', $path or die "$path: $!\n";
    $tree->write_tree($fh);
    close $fh or die "$path: $!\n";
}

my @countries = (
    '198.51.100.0/24' => { country => { iso_code => 'NL', names => { en => 'Netherlands', de => 'Niederlande' } } },
    '203.0.113.0/24'  => { country => { iso_code => 'XK', names => { de => 'Kosovo' } } },
    '192.0.2.0/24'    => { country => { iso_code => 'EUR', names => { en => 'Europe' } } },
    '2001:db8:1::/48' => { country => { iso_code => 'JP', names => { en => 'Japan' } } },
);
write_db("$out/country.mmdb", 'DBIP-Country-Lite', 6, @countries);
write_db("$out/country-ipv4.mmdb", 'DBIP-Country-Lite', 4, @countries[0 .. 5]);
write_db("$out/asn.mmdb", 'DBIP-ASN-Lite', 6,
    '198.51.100.0/24' => { autonomous_system_number => 64500, autonomous_system_organization => "  Example Net \t" },
    '203.0.113.0/24'  => { autonomous_system_number => 64501 },
    '192.0.2.0/24'    => { autonomous_system_number => 64502, autonomous_system_organization => '   ' },
    '2001:db8:1::/48' => { autonomous_system_number => 64503, autonomous_system_organization => 'Example Six' },
);

copy("$out/asn.mmdb", "$out/swapped/dbip-country-lite.mmdb") or die "$!\n";
copy("$out/country.mmdb", "$out/swapped/dbip-asn-lite.mmdb") or die "$!\n";
copy("$out/asn.mmdb", "$out/asn-only/dbip-asn-lite.mmdb") or die "$!\n";

open my $in, '<:raw', "$out/country.mmdb" or die "$!\n";
my $bytes = do { local $/; <$in> };
open my $cut, '>:raw', "$out/truncated/dbip-country-lite.mmdb" or die "$!\n";
print $cut substr($bytes, 0, int(length($bytes) / 2));
close $cut or die "$!\n";
