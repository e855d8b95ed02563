# wordstat.tcl --
#
#	Word counting for the wordfreq example.

package provide wordstat 1.0

namespace eval ::wordstat {
    namespace export words count top
}

# The words of text in lower case, in order; an apostrophe inside a word
# belongs to it.
proc ::wordstat::words {text} {
    regexp -all -inline {[[:alpha:]]+(?:'[[:alpha:]]+)*} [string tolower $text]
}

# A dictionary from each word to the number of times it occurs.
proc ::wordstat::count {words} {
    set counts {}
    foreach word $words {
	dict incr counts $word
    }
    return $counts
}

# The n most frequent words with their counts (word count ...), most
# frequent first, ties in alphabetical order (lsort is stable).
proc ::wordstat::top {counts n} {
    set pairs [lsort -index 0 [lmap {word count} $counts {list $word $count}]]
    set pairs [lsort -integer -decreasing -index 1 $pairs]
    concat {*}[lrange $pairs 0 [expr {$n - 1}]]
}
