
41"p
03"p"require"internal.platform
4015"p
%1715"p"
getVersion
require"none
require