/*
 * pinnedkey.cpp --
 *
 *	Linked into a runtime built with a pinned public key (CMake option
 *	LARKSPUR_PINNED_KEY): such a runtime runs only kits signed by that
 *	key. The key comes in as LARKSPUR_PINNED_KEY_TEXT, the text of its
 *	.pub file.
 */
extern "C" const char *
LarkspurPinnedKey()
{
    return LARKSPUR_PINNED_KEY_TEXT;
}
