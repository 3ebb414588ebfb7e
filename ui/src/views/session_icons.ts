// The line icons of the session view: the shell's set, and the few more of the same
// family that only these views draw.
export * from '../shell/icons';
export { Search, Upload, Minimize2, Ellipsis } from 'lucide-react';
