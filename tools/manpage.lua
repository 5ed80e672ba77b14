-- tools/zel-storage/README.md as the manual page zel-storage(1), for pandoc: the first
-- heading is the page's title (given as metadata), so it goes, and the
-- others move up a level to become the page's sections.  Literal words,
-- code spans in the README, are bold, as a manual page writes them.
function Header (header)
  if header.level == 1 then
    return {}
  end
  header.level = header.level - 1
  return header
end

function Code (code)
  return pandoc.Strong { pandoc.Str (code.text) }
end
