# The Markdown pages (README.md, sim/README.md, docs/*.md, the tools'
# manuals, bench/README.md) link into the source tree, which the forge
# shows; in the reference each link goes to the page that holds the same
# text.  A link may climb out of its page's folder (../), so each pattern
# takes any number of those.
s#](\(\.\./\)*include/zel_storage\.h)#](@ref zel_storage.h)#g
s#](\(\.\./\)*include/zel_storage\.hpp)#](@ref zel_storage.hpp)#g
s#](\(\.\./\)*\(sim/\)*include/zel_storage_sim\.h)#](@ref zel_storage_sim.h)#g
s#](\(\.\./\)*sim/)#](@ref simulator)#g
s#](\(\.\./\)*sim/README\.md)#](@ref simulator)#g
s#](\(\.\./\)*\(sim/\)*service/zel-storage-simd\.md)#](@ref zel-storage-simd-manual)#g
s#](\(\.\./\)*\(sim/\)*dbus/org\.zelstorage\.StorageManagerSim1\.xml)#](@ref dbus_interface)#g
s#](\(\.\./\)*examples/first_app\.c)#](@ref first_app)#g
s#](\(\.\./\)*examples/first_app\.cpp)#](@ref first_app_cpp)#g
s#](\(\.\./\)*examples/first_app_glib\.c)#](@ref first_app_glib)#g
s#](\(\.\./\)*examples/first_app\.py)#](@ref first_app_py)#g
# libzelstorage-glib's reference is gi-docgen's, built beside this one.
s#](\(\.\./\)*zelstorage-glib/)#](../zelstorage-glib/index.html)#g
s#](\(\.\./\)*zelstorage-glib/docs/)#](../zelstorage-glib/overview.html)#g
s#](\(\.\./\)*zelstorage-glib/include/zel_storage_glib\.h)#](../zelstorage-glib/index.html)#g
s#](\(\.\./\)*tools/zel-storage/)#](@ref zel-storage-manual)#g
s#](\(\.\./\)*tools/zel-storage-sim/)#](@ref zel-storage-sim-manual)#g
s#](\(\.\./\)*bench/)#](@ref benchmarks)#g
s#](\(\.\./\)*\(docs/\)*applications\.md)#](@ref applications)#g
s#](\(\.\./\)*\(docs/\)*building\.md)#](@ref building)#g
s#](\(\.\./\)*\(docs/\)*recording-format\.md)#](@ref recording-format)#g
s#](\(\.\./\)*examples/recording\.jsonl)#](@ref recording_example)#g
s#](\(docs/\)*recording\.schema\.json)#](@ref recording_schema)#g
# A folder with no page of its own in the reference: the forge lists its
# files, the reference shows its name.
s#\[\(`[^]`]*`\)\](\(\.\./\)*\(include\|src\|support\|platform\|tools\|examples\|tests\|docs\|scripts\|cmake\|abi\|debian\)/)#\1#g
# Text of a link to a page is not Markdown: the code font of
# "[`name`](...)" would show as backquotes.
s|\[`\([^]`]*\)`\](@ref |[\1](@ref |g
# The pages those links name.
1s|^# zel-storage(1)$|# zel-storage(1) {#zel-storage-manual}|
1s|^# zel-storage-sim(1)$|# zel-storage-sim(1) {#zel-storage-sim-manual}|
1s|^# zel-storage-simd(8)$|# zel-storage-simd(8) {#zel-storage-simd-manual}|
1s|^# The simulator$|# The simulator {#simulator}|
1s|^# Writing an application$|# Writing an application {#applications}|
1s|^# Building, installing and packaging$|# Building, installing and packaging {#building}|
1s|^# Benchmarks$|# Benchmarks {#benchmarks}|
1s|^# The recording format$|# The recording format {#recording-format}|
1s|^# libzelstorage$|# libzelstorage {#mainpage}|
