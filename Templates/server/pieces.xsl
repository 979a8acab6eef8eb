<?xml version="1.0" encoding="UTF-8"?>
<!-- Pieces the verification-source, mail-server and POP account pages share:
     the list's paging (List=1 and the domain kept), a check box field, the
     domain choices of a form and the test result. Imported after
     common/site.xsl, whose variables it uses. Scripts: server_pages.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:variable name="qm-list-domain" select="/root/Document/URLPARAMETERS/DOMAIN"/>
  <xsl:variable name="qm-domain-query"><xsl:if test="$qm-list-domain != ''">&amp;domain=<xsl:value-of select="str:encode-uri($qm-list-domain, true())"/></xsl:if></xsl:variable>

  <xsl:template name="qm-server-paging">
    <xsl:variable name="current" select="number(/root/Page/Current)"/>
    <xsl:variable name="count" select="number(/root/Page/Count)"/>
    <nav class="qm-paging" aria-label="[$Pages$]">
      <p>[$Items$] <xsl:value-of select="/root/Items/Displayed"/> / <xsl:value-of select="/root/Items/Current"/></p>
      <xsl:if test="$count &gt; 1">
        <ul>
          <xsl:if test="$current &gt; 1">
            <li><a rel="prev" href="Quillmere.dll?view={$qm-view}&amp;List=1&amp;Page={$current - 1}{$qm-domain-query}">[$Previous page$]</a></li>
          </xsl:if>
          <li><span aria-current="page"><xsl:value-of select="$current"/> / <xsl:value-of select="$count"/></span></li>
          <xsl:if test="$current &lt; $count">
            <li><a rel="next" href="Quillmere.dll?view={$qm-view}&amp;List=1&amp;Page={$current + 1}{$qm-domain-query}">[$Next page$]</a></li>
          </xsl:if>
        </ul>
      </xsl:if>
    </nav>
  </xsl:template>

  <!-- A labelled check box posting 1 or 0 (server_pages.js reads it). -->
  <xsl:template name="qm-check">
    <xsl:param name="id"/>
    <xsl:param name="name"/>
    <xsl:param name="label"/>
    <xsl:param name="checked"/>
    <div class="qm-field qm-field-check">
      <input type="checkbox" id="{$id}" name="{$name}" value="1">
        <xsl:if test="$checked = '1' or $checked = 'true'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
      </input>
      <label for="{$id}"><xsl:copy-of select="$label"/></label>
    </div>
  </xsl:template>

  <!-- The domains linked to the object, ticked; server_pages.js adds the
       other domains from the domain list. -->
  <xsl:template name="qm-domain-links">
    <xsl:param name="linked"/>
    <fieldset id="qm-server-domains" class="qm-server-domains">
      <legend>[$Domains$]</legend>
      <xsl:for-each select="$linked[@id != '0']">
        <div class="qm-field qm-field-check">
          <input type="checkbox" id="qm-server-domain-{@id}" class="qm-server-domain" value="{@id}" checked="checked"/>
          <label for="qm-server-domain-{@id}"><xsl:value-of select="Name"/></label>
        </div>
      </xsl:for-each>
    </fieldset>
  </xsl:template>

  <!-- Where a test's outcome is shown; a posted test fills it. -->
  <xsl:template name="qm-test-result">
    <section class="qm-test-result" aria-live="polite">
      <h2>[$Test result$]</h2>
      <pre id="qm-test-result"><xsl:value-of select="/root/Result"/></pre>
    </section>
  </xsl:template>

  <!-- A list of servers or accounts: the new-object link, the table with
       a select box per row (head and rows come from the page), paging and
       the list's actions. -->
  <xsl:template name="qm-server-list">
    <xsl:param name="title"/>
    <xsl:param name="edit"/>
    <xsl:param name="new-label"/>
    <xsl:param name="any"/>
    <xsl:param name="head"/>
    <xsl:param name="rows"/>
    <xsl:param name="actions"/>
    <p><a id="qm-new-object" class="qm-button" href="Quillmere.dll?view={$edit}{$qm-domain-query}"><xsl:copy-of select="$new-label"/></a></p>
    <div id="qm-server-list" class="qm-server-list" data-qm-list="{$qm-view}{$qm-domain-query}" data-qm-edit="{$edit}" data-none="[$Select at least one row.$]">
      <xsl:choose>
        <xsl:when test="$any">
          <table class="qm-table qm-select" id="qm-rows-table">
            <caption class="qm-visually-hidden"><xsl:copy-of select="$title"/></caption>
            <thead>
              <tr>
                <th scope="col"><input type="checkbox" aria-label="[$Select all$]"/></th>
                <xsl:copy-of select="$head"/>
              </tr>
            </thead>
            <tbody><xsl:copy-of select="$rows"/></tbody>
          </table>
          <xsl:call-template name="qm-server-paging"/>
        </xsl:when>
        <xsl:otherwise>
          <p class="qm-empty">[$Nothing to show.$]</p>
        </xsl:otherwise>
      </xsl:choose>
      <div class="qm-actions">
        <xsl:copy-of select="$actions"/>
        <button type="button" class="qm-button" data-qm-list-action="Delete">[$Delete$]</button>
      </div>
    </div>
  </xsl:template>

  <!-- A row's select box and the link to its form (context: the row). -->
  <xsl:template name="qm-row-start">
    <xsl:param name="edit"/>
    <td><input type="checkbox" value="{@id}" aria-label="[$Select$] {Name}"/></td>
    <td><a href="Quillmere.dll?view={$edit}&amp;id={@id}"><xsl:value-of select="Name"/></a></td>
  </xsl:template>

  <xsl:template name="qm-source-type">
    <xsl:param name="type"/>
    <xsl:choose>
      <xsl:when test="$type = '1'">[$Vetto$]</xsl:when>
      <xsl:when test="$type = '3'">[$SMTP$]</xsl:when>
      <xsl:when test="$type = '4'">[$LDAP$]</xsl:when>
      <xsl:when test="$type = '5'">[$Active Directory$]</xsl:when>
      <xsl:otherwise><xsl:value-of select="$type"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The log-on a server asks for: the switch, the name and the password,
       which the page shows only as its placeholder. -->
  <xsl:template name="qm-auth-fields">
    <xsl:param name="require"/>
    <xsl:param name="logon"/>
    <xsl:param name="password"/>
    <xsl:call-template name="qm-check">
      <xsl:with-param name="id">qm-server-requireauth</xsl:with-param>
      <xsl:with-param name="name">RequireAuth</xsl:with-param>
      <xsl:with-param name="label">[$Log on to the server$]</xsl:with-param>
      <xsl:with-param name="checked" select="$require"/>
    </xsl:call-template>
    <xsl:call-template name="qm-field">
      <xsl:with-param name="id">qm-server-logon</xsl:with-param>
      <xsl:with-param name="name">AuthLogon</xsl:with-param>
      <xsl:with-param name="label">[$Log-on name$]</xsl:with-param>
      <xsl:with-param name="value" select="$logon"/>
      <xsl:with-param name="autocomplete">off</xsl:with-param>
    </xsl:call-template>
    <xsl:call-template name="qm-field">
      <xsl:with-param name="id">qm-server-password</xsl:with-param>
      <xsl:with-param name="name">AuthPassword</xsl:with-param>
      <xsl:with-param name="label">[$Password$]</xsl:with-param>
      <xsl:with-param name="type">password</xsl:with-param>
      <xsl:with-param name="value" select="$password"/>
      <xsl:with-param name="autocomplete">new-password</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- A port as stored in its 16-bit column: those above 32767 come back
       negative. -->
  <xsl:template name="qm-port">
    <xsl:param name="stored"/>
    <xsl:choose>
      <xsl:when test="number($stored) &lt; 0"><xsl:value-of select="number($stored) + 65536"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="$stored"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="qm-yes-no">
    <xsl:param name="value"/>
    <xsl:choose><xsl:when test="$value = '1'">[$Yes$]</xsl:when><xsl:otherwise>[$No$]</xsl:otherwise></xsl:choose>
  </xsl:template>
</xsl:stylesheet>
