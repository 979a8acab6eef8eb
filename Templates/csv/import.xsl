<?xml version="1.0" encoding="UTF-8"?>
<!-- Pieces the three CSV import pages share: the upload form, whose token
     travels in the address (a multipart form's fields are no parameters),
     the warning when no file came, and the counts of an import. Imported
     after common/site.xsl, whose variables it uses. Script: csv_import.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">

  <!-- The page's own query parameters, kept in the form's address. -->
  <xsl:template name="qm-csv-query">
    <xsl:param name="names"/>
    <xsl:variable name="params" select="/root/Document/URLPARAMETERS"/>
    <xsl:for-each select="$params/*[contains(concat(' ', $names, ' '), concat(' ', local-name(), ' '))]">
      <xsl:text>&amp;</xsl:text><xsl:value-of select="translate(local-name(), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')"/>
      <xsl:text>=</xsl:text><xsl:value-of select="str:encode-uri(., true())"/>
    </xsl:for-each>
  </xsl:template>

  <xsl:template name="qm-csv-import">
    <xsl:param name="view"/>
    <xsl:param name="keep"/>
    <xsl:param name="hint"/>
    <xsl:param name="extra"/>
    <xsl:if test="/root/Warning">
      <xsl:call-template name="qm-message">
        <xsl:with-param name="kind">error</xsl:with-param>
        <xsl:with-param name="text"><span id="qm-csv-warning"><xsl:value-of select="/root/Warning"/></span></xsl:with-param>
      </xsl:call-template>
    </xsl:if>
    <xsl:apply-templates select="/root/CSVImport"/>
    <form id="qm-csv-form" class="qm-form" method="post" enctype="multipart/form-data" data-busy="[$Importing, please wait.$]">
      <xsl:attribute name="action">
        <xsl:call-template name="qm-action-href">
          <xsl:with-param name="href">
            <xsl:text>Quillmere.dll?view=</xsl:text><xsl:value-of select="$view"/>
            <xsl:call-template name="qm-csv-query"><xsl:with-param name="names" select="$keep"/></xsl:call-template>
          </xsl:with-param>
        </xsl:call-template>
      </xsl:attribute>
      <p id="qm-csv-hint"><xsl:copy-of select="$hint"/></p>
      <div class="qm-field">
        <label for="qm-csv-file">[$CSV file$]</label>
        <input type="file" id="qm-csv-file" name="import_file" accept=".csv,.txt,text/csv,text/plain"/>
      </div>
      <xsl:copy-of select="$extra"/>
      <div class="qm-actions">
        <button type="submit" class="qm-button" id="qm-csv-submit">[$Import$]</button>
      </div>
      <p id="qm-csv-busy" class="qm-message qm-message-info" role="status" hidden="hidden"></p>
    </form>
  </xsl:template>

  <xsl:template match="CSVImport">
    <section id="qm-csv-result" aria-labelledby="qm-csv-result-title">
      <h2 id="qm-csv-result-title">[$Import result$]</h2>
      <dl class="qm-facts">
        <dt>[$Lines read$]</dt><dd id="qm-csv-lines"><xsl:value-of select="@lines"/></dd>
        <xsl:if test="@domainsimported != '0' or @domainsskipped != '0' or /root/Document/URLPARAMETERS/VIEW != 'list_import'">
          <dt>[$Domains imported$]</dt><dd id="qm-csv-domains-imported"><xsl:value-of select="@domainsimported"/></dd>
          <dt>[$Domains skipped$]</dt><dd id="qm-csv-domains-skipped"><xsl:value-of select="@domainsskipped"/></dd>
        </xsl:if>
        <xsl:if test="@usersimported != '0' or @usersskipped != '0' or /root/Document/URLPARAMETERS/VIEW = 'user_import'">
          <dt>[$Users imported$]</dt><dd id="qm-csv-users-imported"><xsl:value-of select="@usersimported"/></dd>
          <dt>[$Users skipped$]</dt><dd id="qm-csv-users-skipped"><xsl:value-of select="@usersskipped"/></dd>
        </xsl:if>
        <xsl:if test="@listsimported != '0' or @listsskipped != '0' or /root/Document/URLPARAMETERS/VIEW = 'list_import'">
          <dt>[$List entries imported$]</dt><dd id="qm-csv-lists-imported"><xsl:value-of select="@listsimported"/></dd>
          <dt>[$List entries skipped$]</dt><dd id="qm-csv-lists-skipped"><xsl:value-of select="@listsskipped"/></dd>
        </xsl:if>
      </dl>
    </section>
  </xsl:template>
</xsl:stylesheet>
