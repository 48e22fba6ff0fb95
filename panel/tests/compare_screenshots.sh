#!/bin/bash
# Compares the control panel's screenshots taken under Wine with the checked-in references.
#   compare_screenshots.sh REFERENCE_DIR ARTEFACT_DIR
#
# Fonts differ between machines (FreeType's version and hinting move anti-aliased glyph edges by a
# pixel or change their grey levels), so the comparison forgives anti-aliasing but not layout:
# both pictures are blurred with a Gaussian of sigma 1 px, which spreads every edge over its
# neighbours, then ImageMagick's absolute-error count (compare -metric AE) counts the pixels whose
# colour still differs by more than 20% of the range (-fuzz 20%). At most 1% of the pixels may;
# a missing or moved control, a lost label or a wrong colour fails it. The blurred difference is
# kept beside the screenshots (NAME-diff.png), with the RMSE printed for information.
set -euo pipefail

reference_dir=$1
artefact_dir=$2
convert=/usr/bin/convert   # ImageMagick's own, by full path (see wine-notes)
compare=/usr/bin/compare
blur=0x1
fuzz=20%
allowed_percent=1

failed=0
for name in panel_dialog about_box; do
    reference=$reference_dir/$name.png
    shot=$artefact_dir/$name.png
    if [[ ! -f $shot ]]; then
        echo "FAIL: $name: no screenshot at $shot"
        failed=1
        continue
    fi
    reference_size=$("$convert" "$reference" -format '%wx%h' info:)
    shot_size=$("$convert" "$shot" -format '%wx%h' info:)
    if [[ $reference_size != "$shot_size" ]]; then
        echo "FAIL: $name: the screenshot is $shot_size, the reference $reference_size"
        failed=1
        continue
    fi
    work=$(mktemp -d)
    "$convert" "$reference" -alpha off -blur "$blur" "$work/reference.png"
    "$convert" "$shot" -alpha off -blur "$blur" "$work/shot.png"
    # compare prints the metric on stderr and exits 1 when the pictures differ at all.
    differing=$("$compare" -metric AE -fuzz "$fuzz" "$work/shot.png" "$work/reference.png" \
        "$artefact_dir/$name-diff.png" 2>&1 >/dev/null || true)
    rmse=$("$compare" -metric RMSE "$work/shot.png" "$work/reference.png" null: 2>&1 >/dev/null || true)
    rm -rf "$work"
    differing=${differing%% *}
    if ! [[ $differing =~ ^[0-9]+$ ]]; then
        echo "FAIL: $name: compare said [$differing]"
        failed=1
        continue
    fi
    pixels=$(( ${shot_size%x*} * ${shot_size#*x} ))
    limit=$(( pixels * allowed_percent / 100 ))
    if (( differing > limit )); then
        echo "FAIL: $name: $differing of $pixels pixels differ beyond $fuzz after a $blur blur (at most $limit); RMSE $rmse"
        failed=1
    else
        echo "ok: $name: $differing of $pixels pixels differ beyond $fuzz after a $blur blur (at most $limit); RMSE $rmse"
    fi
done
exit "$failed"
