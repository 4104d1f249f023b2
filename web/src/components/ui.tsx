// Small shared building blocks: fields, buttons, status badges, dialogs.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n';

let nextId = 0;
export function useId(prefix: string): string {
  const ref = useRef('');
  if (!ref.current) ref.current = `${prefix}-${++nextId}`;
  return ref.current;
}

export function Icon({ name }: { name: string }) {
  return (
    <svg class="icon" aria-hidden="true">
      <use href={`/icons.svg#${name}`} />
    </svg>
  );
}

interface FieldProps {
  label: string;
  value: string;
  onInput: (value: string) => void;
  type?: string;
  required?: boolean;
  hint?: string;
  placeholder?: string;
  autoComplete?: string;
  disabled?: boolean;
}

export function TextField(p: FieldProps) {
  const id = useId('f');
  return (
    <div class="field">
      <label for={id}>{p.label}</label>
      <input
        id={id}
        type={p.type ?? 'text'}
        value={p.value}
        required={p.required}
        placeholder={p.placeholder}
        autoComplete={p.autoComplete}
        disabled={p.disabled}
        aria-describedby={p.hint ? id + '-h' : undefined}
        onInput={(e) => p.onInput(e.currentTarget.value)}
      />
      {p.hint && (
        <small id={id + '-h'} class="hint">
          {p.hint}
        </small>
      )}
    </div>
  );
}

export function TextArea(p: FieldProps & { rows?: number }) {
  const id = useId('f');
  return (
    <div class="field">
      <label for={id}>{p.label}</label>
      <textarea
        id={id}
        rows={p.rows ?? 3}
        value={p.value}
        aria-describedby={p.hint ? id + '-h' : undefined}
        onInput={(e) => p.onInput(e.currentTarget.value)}
      />
      {p.hint && (
        <small id={id + '-h'} class="hint">
          {p.hint}
        </small>
      )}
    </div>
  );
}

export function NumberField(p: {
  label: string;
  value: number;
  onInput: (v: number) => void;
  min?: number;
  hint?: string;
}) {
  const id = useId('f');
  return (
    <div class="field">
      <label for={id}>{p.label}</label>
      <input
        id={id}
        type="number"
        inputMode="numeric"
        min={p.min ?? 0}
        value={String(p.value)}
        aria-describedby={p.hint ? id + '-h' : undefined}
        onInput={(e) => {
          const n = Number(e.currentTarget.value);
          p.onInput(Number.isFinite(n) ? Math.trunc(n) : 0);
        }}
      />
      {p.hint && (
        <small id={id + '-h'} class="hint">
          {p.hint}
        </small>
      )}
    </div>
  );
}

export function Checkbox(p: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  const id = useId('c');
  return (
    <div class="field check">
      <input id={id} type="checkbox" checked={p.checked} onChange={(e) => p.onChange(e.currentTarget.checked)} />
      <label for={id}>{p.label}</label>
    </div>
  );
}

export function Select(p: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  options: [string, string][];
  required?: boolean;
}) {
  const id = useId('s');
  return (
    <div class="field">
      <label for={id}>{p.label}</label>
      <select id={id} value={p.value} required={p.required} onChange={(e) => p.onChange(e.currentTarget.value)}>
        {p.options.map(([value, text]) => (
          <option value={value} key={value}>
            {text}
          </option>
        ))}
      </select>
    </div>
  );
}

export function Button(p: {
  children: ComponentChildren;
  onClick?: () => void;
  kind?: 'primary' | 'danger' | 'plain';
  busy?: boolean;
  disabled?: boolean;
  type?: 'button' | 'submit';
  label?: string;
}) {
  return (
    <button
      type={p.type ?? 'button'}
      class={`btn ${p.kind ?? 'plain'}`}
      disabled={p.disabled || p.busy}
      aria-busy={p.busy ? 'true' : undefined}
      aria-label={p.label}
      onClick={p.onClick}
    >
      {p.busy && <span class="spinner" aria-hidden="true" />}
      {p.children}
    </button>
  );
}

/**
 * A button repeated on every row of a list ("Edit", "Delete"): its accessible
 * name also names the row ("Edit home.example.com"), so the buttons can be
 * told apart without seeing the table.
 */
export function RowButton(p: {
  children: string;
  row: string;
  onClick?: () => void;
  kind?: 'primary' | 'danger' | 'plain';
  busy?: boolean;
  disabled?: boolean;
}) {
  return (
    <Button kind={p.kind} busy={p.busy} disabled={p.disabled} onClick={p.onClick} label={rowLabel(p.children, p.row)}>
      {p.children}
    </Button>
  );
}

/** The accessible name of a row's action: the action's own text, then the row's name. */
export function rowLabel(action: string, row: string): string {
  return t('common.rowAction', { action, name: row });
}

export function Badge({ tone, children }: { tone: 'ok' | 'warn' | 'bad' | 'muted'; children: ComponentChildren }) {
  return <span class={`badge ${tone}`}>{children}</span>;
}

export function Loading() {
  return (
    <p class="loading" role="status">
      <span class="spinner" aria-hidden="true" /> {t('common.loading')}
    </p>
  );
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <p class="empty">{children}</p>;
}

/** A modal dialog on the native dialog element (focus trap and Escape for free). */
export function Dialog(p: { title: string; open: boolean; onClose: () => void; children: ComponentChildren }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (p.open && !d.open) d.showModal();
    if (!p.open && d.open) d.close();
  }, [p.open]);
  const id = useId('d');
  return (
    <dialog ref={ref} aria-labelledby={id} onClose={p.onClose} onCancel={p.onClose}>
      <h2 id={id}>{p.title}</h2>
      {p.open && p.children}
    </dialog>
  );
}

/** Asks before something that cannot be undone; the action's error stays in the dialog. */
export function ConfirmDialog(p: {
  title: string;
  open: boolean;
  onClose: () => void;
  onConfirm: () => Promise<void>;
  confirmLabel: string;
  children?: ComponentChildren;
  danger?: boolean;
  renderError: (err: unknown) => JSX.Element;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    if (p.open) setError(null);
  }, [p.open]);
  return (
    <Dialog title={p.title} open={p.open} onClose={p.onClose}>
      {p.children}
      {error !== null && p.renderError(error)}
      <div class="actions">
        <Button onClick={p.onClose}>{t('common.cancel')}</Button>
        <Button
          kind={p.danger === false ? 'primary' : 'danger'}
          busy={busy}
          onClick={async () => {
            setBusy(true);
            setError(null);
            try {
              await p.onConfirm();
              p.onClose();
            } catch (err) {
              setError(err);
            } finally {
              setBusy(false);
            }
          }}
        >
          {p.confirmLabel}
        </Button>
      </div>
    </Dialog>
  );
}

/**
 * Pages a list the API returns whole: only one page of rows is rendered, with
 * the same pager as the lists the API pages itself. The page goes back to the
 * first when `reset` (a filter, say) changes.
 */
export function usePaged<T>(items: readonly T[], { size = 100, reset }: { size?: number; reset?: unknown } = {}) {
  const [chosen, setChosen] = useState<{ page: number; reset: unknown }>({ page: 0, reset });
  const pages = Math.max(1, Math.ceil(items.length / size));
  const current = Object.is(chosen.reset, reset) ? Math.min(chosen.page, pages - 1) : 0;
  return {
    rows: items.slice(current * size, current * size + size),
    pager: pages > 1 ? <Pager page={current} pages={pages} onPage={(page) => setChosen({ page, reset })} /> : null,
  };
}

export function Pager({ page, pages, onPage }: { page: number; pages: number; onPage: (p: number) => void }) {
  return (
    <nav class="pager" aria-label={t('common.pages')}>
      <Button disabled={page <= 0} onClick={() => onPage(page - 1)}>
        {t('common.previous')}
      </Button>
      <span>{t('common.pageOf', { page: page + 1, pages })}</span>
      <Button disabled={page >= pages - 1} onClick={() => onPage(page + 1)}>
        {t('common.next')}
      </Button>
    </nav>
  );
}
